/*
 * Message texts, the bounded ring queue of text pointers and the message
 * channel (an inbound and an outbound queue) through which the command
 * service and the SDK's message layer exchange texts.
 *
 * Threading: each queue is single-producer single-consumer. The outbound
 * queue of a channel takes many producers (handlers on several threads,
 * notifications from the engine's workers); PushSendMsg serialises them with
 * the channel's mutex. Nothing here logs or throws.
 */
#ifndef YOM_MSG_CHANNEL_H
#define YOM_MSG_CHANNEL_H

#include "yom_os_adapter.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* Longest text a channel takes, not counting the NUL (100 MiB less one). */
#define YOM_MSG_MAX_LEN 104857599u
/* Slots of every queue of the service (a power of two). */
#define YOM_MSG_QUEUE_CAPACITY 2048u

/*
 * A message text: a NUL-terminated copy of the bytes handed in. Its length
 * is kept in a hidden header in front of the text so that a text with
 * embedded NULs can still be wiped whole. Release it only through Release or
 * WipeAndRelease, never with free().
 */
class MsgText {
public:
    /* New zero-filled copy of length bytes plus a NUL; NULL when length lies
     * outside 1..YOM_MSG_MAX_LEN, text is NULL or memory runs out. */
    static char *Make(const char *text, uint32_t length);
    /* Bytes of the text as handed in (embedded NULs counted); 0 for NULL. */
    static uint32_t Length(const char *msg);
    /* Releases the text as it is; NULL is ignored. */
    static void Release(char *msg);
    /* Overwrites the whole text with zeros, then releases it; NULL is ignored. */
    static void WipeAndRelease(char *msg);

    /* Test seam: replaces the block allocator (NULL restores the default).
     * The replacement returns a block that free() releases, or NULL. */
    typedef void *(*AllocFn)(size_t size);
    static void SetAllocatorForTest(AllocFn fn);
};

/*
 * Bounded ring of message pointers. The counters run freely and wrap modulo
 * 2^32; the slot of counter c is slots[c & (capacity - 1)]. A push publishes
 * writeCount only after the slot holds the message, a pop publishes
 * readCount only after it cleared the slot (release stores, acquire loads).
 * Messages still queued belong to the queue and are wiped and released with
 * it.
 */
class MsgRingQueue {
public:
    /* capacity must be a power of two; otherwise, or when the slot array
     * cannot be allocated, the queue has no slots and every push and pop
     * fails. initialCount presets both counters (tests use it to cross the
     * 2^32 wrap quickly). */
    explicit MsgRingQueue(uint32_t capacity, uint32_t initialCount = 0);
    ~MsgRingQueue();
    MsgRingQueue(const MsgRingQueue &) = delete;
    MsgRingQueue &operator=(const MsgRingQueue &) = delete;

    /* Producer side. False when the queue is full or has no slots; the
     * message then stays the caller's. */
    bool Push(char *msg);
    /* Consumer side. False when out is NULL, the queue has no slots or is
     * empty; also false (the slot is consumed) for a NULL slot. On true the
     * taker owns the message. */
    bool Pop(char **out);
    /* writeCount - readCount. */
    uint32_t Count() const;
    uint32_t Capacity() const { return m_capacity; }
    bool HasSlots() const { return m_slots != nullptr; }

private:
    char **m_slots;
    std::atomic<uint32_t> m_writeCount;
    std::atomic<uint32_t> m_readCount;
    uint32_t m_capacity;
};

/*
 * A message channel: recvQueue carries requests in, sendQueue responses and
 * notifications out. Only pushes to sendQueue take the channel mutex.
 */
class MsgChannel {
public:
    MsgChannel();
    /* Wipes and releases every message still queued. */
    ~MsgChannel();
    MsgChannel(const MsgChannel &) = delete;
    MsgChannel &operator=(const MsgChannel &) = delete;

    /* Copies length bytes of text into recvQueue and wipes the caller's
     * length bytes. False, with the caller's buffer untouched, when text is
     * NULL, length lies outside 1..YOM_MSG_MAX_LEN or memory runs out; false
     * after the wipe when the queue refuses the copy (the copy is wiped and
     * released). Single producer; takes no lock. */
    bool ImportRecvMsg(const char *text, uint32_t length);
    /* Pops the next request (single consumer: the service thread). */
    bool PopRecvMsg(char **out);
    /* Pops the next outbound message (single consumer); takes no lock. */
    bool ExportSendMsg(char **out);
    /* Copies length bytes of text into sendQueue; the caller's text is left
     * as it is. Any number of threads may call it. True only when queued; a
     * copy the queue refuses is wiped and released. */
    bool PushSendMsg(const char *text, uint32_t length);

    uint32_t GetRecvMsgCount() const { return m_recvQueue.Count(); }
    uint32_t GetSendMsgCount() const { return m_sendQueue.Count(); }
    /* Whether the channel's own recursive mutex could be made; without it
     * pushes are serialised by a process-wide fallback lock. */
    bool HasMutex() const { return m_mutex != nullptr; }

private:
    void LockSend();
    void UnlockSend();

    MsgRingQueue m_recvQueue;
    MsgRingQueue m_sendQueue;
    KWOS_MUTEX_S *m_mutex;
};

#endif /* YOM_MSG_CHANNEL_H */
