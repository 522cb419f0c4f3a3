/*
 * Stores message texts as heap blocks with a length header in front, and passes their pointers
 * through bounded lock-free rings. A channel pairs two such rings: an import copies the text,
 * wipes the source and queues the copy, while a send copies first and then pushes under a lock. A
 * ring takes ownership only when its push succeeds, so the channel wipes and releases a refused
 * copy itself. Each ring relies on one producer and one consumer at a time, and the lock gives the
 * outbound ring that single producer.
 */
#include "yomMsgChannel.h"

#include <mutex>
#include <new>

namespace {

/* The hidden header keeps the text 16-byte aligned. */
constexpr size_t kMsgHeaderSize = 16;

// Process-wide hook, null for the default allocator. Releasing never consults it, so blocks from
// either source end in the same free call.
std::atomic<MsgText::AllocFn> g_msgAllocFn{nullptr};

void *AllocBlock(size_t size)
{
    MsgText::AllocFn fn = g_msgAllocFn.load(std::memory_order_acquire);
    if (fn != nullptr) {
        return fn(size);
    }
    return KWOS_MEM_MALLOC_S(size);
}

// Valid only for pointers that Make returned, since the step back relies on the hidden header.
unsigned char *BlockOf(char *msg)
{
    return reinterpret_cast<unsigned char *>(msg) - kMsgHeaderSize;
}

/* Serialises pushes of channels whose own mutex could not be made, so that
 * their outbound queue never sees two producers at once. */
std::mutex g_fallbackSendLock;

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
// would pass that test, hence the separate check.
bool IsPowerOfTwo(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

/* ---- MsgText ---- */

char *MsgText::Make(const char *text, uint32_t length)
{
    if (text == nullptr || length == 0 || length > YOM_MSG_MAX_LEN) {
        return nullptr;
    }
    // Header, text and NUL: a 5-byte text needs 16 + 5 + 1 = 22 bytes.
    const size_t blockSize = kMsgHeaderSize + static_cast<size_t>(length) + 1;
    unsigned char *block = static_cast<unsigned char *>(AllocBlock(blockSize));
    if (block == nullptr) {
        return nullptr;
    }
    /* The copy fills the text; only the header and the NUL need setting. */
    (void)memset_s(block, kMsgHeaderSize, 0, kMsgHeaderSize);
    // The length fills the first four header bytes, where Length reads it back; WipeAndRelease
    // depends on it for the block size.
    uint32_t stored = length;
    (void)memcpy_s(block, kMsgHeaderSize, &stored, sizeof(stored));
    char *msg = reinterpret_cast<char *>(block + kMsgHeaderSize);
    if (memcpy_s(msg, static_cast<size_t>(length) + 1, text, length) != 0) {
        (void)memset_s(block, blockSize, 0, blockSize);
        KWOS_MEM_FREE_D(block);
        return nullptr;
    }
    msg[length] = '\0';
    return msg;
}

uint32_t MsgText::Length(const char *msg)
{
    if (msg == nullptr) {
        return 0;
    }
    uint32_t length = 0;
    const unsigned char *block = reinterpret_cast<const unsigned char *>(msg) - kMsgHeaderSize;
    (void)memcpy_s(&length, sizeof(length), block, sizeof(length));
    return length;
}

void MsgText::Release(char *msg)
{
    if (msg == nullptr) {
        return;
    }
    // The allocator knows only the start of the block, so freeing msg itself would be invalid.
    KWOS_MEM_FREE_D(BlockOf(msg));
}

void MsgText::WipeAndRelease(char *msg)
{
    if (msg == nullptr) {
        return;
    }
    // The size has to be worked out before the wipe, which also clears the header holding the
    // length.
    const size_t blockSize = kMsgHeaderSize + static_cast<size_t>(Length(msg)) + 1;
    unsigned char *block = BlockOf(msg);
    (void)memset_s(block, blockSize, 0, blockSize);
    KWOS_MEM_FREE_D(block);
}

void MsgText::SetAllocatorForTest(AllocFn fn)
{
    g_msgAllocFn.store(fn, std::memory_order_release);
}

/* ---- MsgRingQueue ---- */

MsgRingQueue::MsgRingQueue(uint32_t capacity, uint32_t initialCount)
    : m_slots(nullptr), m_writeCount(initialCount), m_readCount(initialCount), m_capacity(capacity)
{
    // A power of two divides 2^32, so slot order survives the counter wrap: with 2048 slots,
    // counter 4294967295 maps to slot 2047 and the next one, 0, to slot 0.
    if (IsPowerOfTwo(capacity)) {
        m_slots = new (std::nothrow) char *[capacity]();
    }
}

MsgRingQueue::~MsgRingQueue()
{
    char *msg = nullptr;
    // Loops on Count rather than on Pop's result, because Pop also returns false for a null slot
    // it has consumed. Without slots nothing was ever pushed, so the counters are equal and the
    // loop ends at once.
    while (Count() != 0) {
        if (Pop(&msg)) {
            MsgText::WipeAndRelease(msg);
        }
    }
    delete[] m_slots;
}

bool MsgRingQueue::Push(char *msg)
{
    if (m_slots == nullptr) {
        return false;
    }
    const uint32_t write = m_writeCount.load(std::memory_order_relaxed);
    // The acquire pairs with Pop's release, so a slot seen as free has already been cleared. The
    // producer's own counter can be read relaxed, as nobody else writes it.
    const uint32_t read = m_readCount.load(std::memory_order_acquire);
    // Unsigned subtraction stays right across the wrap: write 1 and read 4294967295 give 2 queued
    // messages.
    if (write - read >= m_capacity) {
        return false;
    }
    m_slots[write & (m_capacity - 1)] = msg;
    m_writeCount.store(write + 1, std::memory_order_release);
    return true;
}

bool MsgRingQueue::Pop(char **out)
{
    if (out == nullptr || m_slots == nullptr) {
        return false;
    }
    const uint32_t read = m_readCount.load(std::memory_order_relaxed);
    const uint32_t write = m_writeCount.load(std::memory_order_acquire);
    if (write == read) {
        return false;
    }
    char **slot = &m_slots[read & (m_capacity - 1)];
    char *msg = *slot;
    *slot = nullptr;
    // Publishing this frees the slot for the producer, so the slot must be read and cleared before
    // it.
    m_readCount.store(read + 1, std::memory_order_release);
    if (msg == nullptr) {
        return false;
    }
    *out = msg;
    return true;
}

uint32_t MsgRingQueue::Count() const
{
    return m_writeCount.load(std::memory_order_acquire) - m_readCount.load(std::memory_order_acquire);
}

/* ---- MsgChannel ---- */

MsgChannel::MsgChannel()
    : m_recvQueue(YOM_MSG_QUEUE_CAPACITY), m_sendQueue(YOM_MSG_QUEUE_CAPACITY), m_mutex(nullptr)
{
    KWOS_MUTEX_S *mutex = static_cast<KWOS_MUTEX_S *>(KWOS_MEM_MALLOC_S(sizeof(KWOS_MUTEX_S)));
    if (mutex == nullptr) {
        return;
    }
    if (KWOS_MutexInitRecursive(mutex, nullptr) != 0) {
        KWOS_MEM_FREE_D(mutex);
        return;
    }
    // Set only once initialisation succeeded, so a non-null m_mutex is always usable; otherwise
    // the channel still works through the fallback lock.
    m_mutex = mutex;
}

MsgChannel::~MsgChannel()
{
    if (m_mutex != nullptr) {
        (void)KWOS_MutexDestroy(m_mutex);
        KWOS_MEM_FREE_D(m_mutex);
        m_mutex = nullptr;
    }
    /* The queues wipe and release what is left in them. */
}

bool MsgChannel::ImportRecvMsg(const char *text, uint32_t length)
{
    char *copy = MsgText::Make(text, length);
    if (copy == nullptr) {
        return false;
    }
    /* The caller hands its buffer over for wiping (it may hold secrets). */
    (void)memset_s(const_cast<char *>(text), length, 0, length);
    if (!m_recvQueue.Push(copy)) {
        MsgText::WipeAndRelease(copy);
        return false;
    }
    return true;
}

bool MsgChannel::PopRecvMsg(char **out)
{
    return m_recvQueue.Pop(out);
}

bool MsgChannel::ExportSendMsg(char **out)
{
    return m_sendQueue.Pop(out);
}

bool MsgChannel::PushSendMsg(const char *text, uint32_t length)
{
    /* The copy is made before the lock so that the lock covers the push only. */
    char *copy = MsgText::Make(text, length);
    if (copy == nullptr) {
        return false;
    }
    // The ring's write counter is read and stored in separate steps, so two unserialised pushes
    // could claim the same slot.
    LockSend();
    const bool queued = m_sendQueue.Push(copy);
    UnlockSend();
    if (!queued) {
        MsgText::WipeAndRelease(copy);
    }
    return queued;
}

void MsgChannel::LockSend()
{
    // m_mutex does not change between construction and destruction, so UnlockSend picks the same
    // lock that was taken here.
    if (m_mutex != nullptr) {
        (void)KWOS_MutexLock(m_mutex);
    } else {
        g_fallbackSendLock.lock();
    }
}

void MsgChannel::UnlockSend()
{
    if (m_mutex != nullptr) {
        (void)KWOS_MutexUnLock(m_mutex);
    } else {
        g_fallbackSendLock.unlock();
    }
}
