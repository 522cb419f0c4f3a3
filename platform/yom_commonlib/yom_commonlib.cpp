/*
 * yom_commonlib: logging and masking, the watchdog, step timing, encryption
 * and random bytes, Base64, sequence texts, two string helpers and the HTTP
 * proxy CONNECT routine.
 *
 * Process-wide state lives in objects that are created on first use and
 * never destroyed, so that a detached checker thread or a late log call at
 * process exit never touches a destroyed mutex.
 */
#include "yom_commonlib.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

/* ------------------------------------------------------------------------ */
/* Logging                                                                  */
/* ------------------------------------------------------------------------ */

constexpr size_t kMaxMessage = 4096; /* formatted text of one call */
// The cut to this length comes after masking, so that a word is still whole when it is searched
// for. At most 4095 bytes of text stay and the newline takes the last one.
constexpr size_t kMaxLine = 4096;    /* whole line written, newline included */
const char kMask[] = "******";

// The mutex guards every field except writable. That one is derived from fd and level, so code
// that changes either must store it again before releasing the lock, as UpdateLogConfig does.
struct LogState {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    uint32_t fileCount = 0;
    int level = YOM_LOG_INFO;
    std::set<std::string> words; /* sensitive words, already trimmed */
    /* Highest level written, -1 while no file is set; read without the lock
     * so that dropped lines cost next to nothing. */
    std::atomic<int> writable{-1};
};

LogState &Log()
{
    static LogState *state = new LogState();
    return *state;
}

const char *LevelName(int level)
{
    switch (level) {
        case YOM_LOG_ERROR: return "ERROR";
        case YOM_LOG_WARN: return "WARN";
        case YOM_LOG_INFO: return "INFO";
        case YOM_LOG_TRACE: return "TRACE";
        default: return "LOG";
    }
}

// The result points into file itself, so nothing is allocated: "src/net/a.cpp" gives "a.cpp", and
// a null name gives an empty text.
const char *BaseName(const char *file)
{
    if (file == nullptr) {
        return "";
    }
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Blanks inside the word stay. A word made of blanks only becomes empty, which AddSensitiveWord
// relies on to drop it.
std::string TrimWord(const std::string &word)
{
    const char *blanks = " \t\r\n";
    size_t begin = word.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = word.find_last_not_of(blanks);
    return word.substr(begin, end - begin + 1);
}

/* Every byte covered by any occurrence of any word is masked; a run of masked
 * bytes becomes one mask, so overlapping words leak nothing of each other.
 * When the text was cut short, a tail that could be the start of a word is
 * masked as well. Caller holds the log mutex. */
std::string MaskLine(const std::string &line, const std::set<std::string> &words, bool cut)
{
    if (words.empty() || line.empty()) {
        return line;
    }
    std::vector<bool> hidden(line.size(), false);
    bool any = false;
    for (const std::string &word : words) {
        // The search resumes one byte further on, not behind the match, so that overlapping
        // occurrences are found too: "aba" in "ababa" matches at 0 and 2, and all five bytes are
        // hidden.
        for (size_t pos = line.find(word); pos != std::string::npos; pos = line.find(word, pos + 1)) {
            std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(pos),
                      hidden.begin() + static_cast<std::ptrdiff_t>(pos + word.size()), true);
            any = true;
        }
        if (cut) {
            // A whole word was already found above, so only its proper beginnings are tried,
            // longest first. For the word "secret", a line ending in "sec" fails with 5 and 4
            // bytes and hides the last 3; shorter matches would lie inside that range.
            size_t longest = std::min(word.size() - 1, line.size());
            for (size_t n = longest; n > 0; --n) {
                if (line.compare(line.size() - n, n, word, 0, n) == 0) {
                    std::fill(hidden.end() - static_cast<std::ptrdiff_t>(n), hidden.end(), true);
                    any = true;
                    break;
                }
            }
        }
    }
    if (!any) {
        return line;
    }
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (!hidden[i]) {
            out.push_back(line[i++]);
            continue;
        }
        // The mask has a fixed length, so the line does not tell how long the hidden text was.
        out += kMask;
        while (i < line.size() && hidden[i]) {
            ++i;
        }
    }
    return out;
}

// write may accept only part of the data, so the loop carries on from where it stopped. An
// interrupted call is repeated; after another error the rest of the line is dropped without a
// report.
void WriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

/* prefix is the part between the level and the caller's text. */
void WriteLine(int level, const std::string &prefix, const char *func, const char *file, int line,
               const char *format, va_list ap)
{
    LogState &log = Log();
    {
        // This early check saves the formatting. It has to be repeated before the write, because
        // the lock is free in between and UpdateLogConfig may close the file or lower the level.
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.fd < 0 || level > log.level) {
            return;
        }
    }

    char message[kMaxMessage];
    message[0] = '\0';
    bool cut = false;
    if (format != nullptr) {
        // vsnprintf returns the length the full text needs, not the length stored: 4095 still fits
        // with its terminator, while 4096 or more means that the end was lost.
        int n = std::vsnprintf(message, sizeof(message), format, ap);
        if (n < 0) {
            message[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof(message)) {
            cut = true;
        }
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char head[512];
    // A long prefix or function name is cut at 511 bytes here. The nanoseconds are divided down to
    // milliseconds, so 123456789 is written as 123.
    int headLen = std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] %s %s%s(%s:%d) ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, now.tv_nsec / 1000000L, static_cast<long>(gettid()), LevelName(level),
                                prefix.c_str(), func != nullptr ? func : "", BaseName(file), line);
    if (headLen < 0) {
        head[0] = '\0';
    }

    std::string text(head);
    text += message;

    // The lock is held through masking and writing. Lines of different threads therefore do not
    // mix, the word set cannot change during the search, and the descriptor cannot be closed under
    // the write.
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.fd < 0 || level > log.level) {
        return;
    }
    // The head is masked together with the message, so a sensitive word in a module, tag or
    // function name is hidden as well.
    std::string masked = MaskLine(text, log.words, cut);
    if (masked.size() > kMaxLine - 1) {
        masked.resize(kMaxLine - 1);
    }
    masked.push_back('\n');
    WriteAll(log.fd, masked.data(), masked.size());
}

// Reduces a text to what may be shown, by the rule in regulation. An empty text stays empty, and a
// rule not handled here falls through to the full mask.
std::string FilterText(const std::string &text, int regulation)
{
    if (text.empty()) {
        return text;
    }
    if (regulation == YOM_MASK_PATH) {
        size_t slash = text.rfind('/');
        if (slash == std::string::npos) {
            return text;
        }
        return std::string("***/") + text.substr(slash + 1);
    }
    // The first and last characters stay, so "gateway" becomes "g******y". With one or two
    // characters that would show the whole text, so those get the full mask.
    if (regulation == YOM_MASK_PROXY && text.size() > 2) {
        return text.substr(0, 1) + kMask + text.substr(text.size() - 1);
    }
    return kMask;
}

/* ------------------------------------------------------------------------ */
/* Watchdog and step timing                                                 */
/* ------------------------------------------------------------------------ */

using Clock = std::chrono::steady_clock;

// tid lets a delete prefer the record of its own thread. reported keeps an overdue task from being
// logged twice, and ms is kept for the text of that report.
struct BlockTask {
    std::string name;
    pid_t tid;
    uint32_t ms;
    Clock::time_point deadline;
    bool reported;
};

struct TimedStep {
    Clock::time_point start;
    int line;
    std::string label;
};

// One mutex guards all of it. stuck is a multiset because a thread may add the same name
// repeatedly, while steps holds a single start for each key and thread.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable wake;
    std::multiset<std::pair<std::string, pid_t>> stuck;
    std::list<BlockTask> blocks; /* reported ones stay until deleted */
    bool checkerStarted = false;
    uint32_t reports = 0;
    std::map<std::pair<std::string, pid_t>, TimedStep> steps;
};

Watchdog &Dog()
{
    static Watchdog *dog = new Watchdog();
    return *dog;
}

/* The calling thread's id, asked of the kernel once per thread: the
 * watchdog records are taken around every transfer. */
thread_local pid_t t_selfTid = 0;

void ForgetSelfTid()
{
    t_selfTid = 0; /* the child of a fork has an id of its own */
}

pid_t SelfTid()
{
    // No thread has the id 0, so 0 can stand for "not asked yet".
    if (t_selfTid == 0) {
        // The static makes the registration happen once per process. The handler runs in the child
        // on the thread that called fork, the only one that exists there, so clearing that
        // thread's copy is enough.
        static const int registered = pthread_atfork(nullptr, nullptr, ForgetSelfTid);
        (void)registered;
        t_selfTid = gettid();
    }
    return t_selfTid;
}

// Body of the detached checker thread. Each pass scans the whole list, reports what is overdue and
// otherwise sleeps until the nearest deadline. With tasks due in 100 ms and 300 ms it wakes after
// 100, reports the first, scans again and then sleeps about 200 more.
void BlockChecker()
{
    Watchdog &dog = Dog();
    std::unique_lock<std::mutex> lock(dog.mutex);
    for (;;) {
        Clock::time_point now = Clock::now();
        std::vector<std::pair<std::string, uint32_t>> due;
        bool pending = false;
        Clock::time_point next = Clock::time_point::max();
        for (BlockTask &task : dog.blocks) {
            if (task.reported) {
                continue;
            }
            if (task.deadline <= now) {
                // The task is marked and counted while the lock is still held, so the next pass
                // skips it. Name and limit are copied because the record may be deleted while the
                // lock is free for logging.
                task.reported = true;
                ++dog.reports;
                due.emplace_back(task.name, task.ms);
            } else {
                pending = true;
                next = std::min(next, task.deadline);
            }
        }
        if (!due.empty()) {
            /* Log without the watchdog mutex: the log mutex is never taken
             * the other way round, but a slow disk should not hold up Add. */
            lock.unlock();
            for (const auto &item : due) {
                DoLog("support", YOM_LOG_ERROR, 0, __func__, __FILE__, __LINE__, "block task timeout: %s, %u ms",
                      item.first.c_str(), item.second);
            }
            lock.lock();
            // The list is scanned again instead of going to sleep, because a task added while the
            // lock was free has sent its wake-up with nobody waiting.
            continue;
        }
        if (pending) {
            // The reason for waking does not matter, since the next pass works everything out
            // afresh. DeleteBlockTask sends no wake-up; the checker then wakes at the old deadline
            // and finds nothing due.
            dog.wake.wait_until(lock, next);
        } else {
            // Reported tasks do not count as pending, so the thread sleeps here without a time
            // limit until AddBlockTask wakes it.
            dog.wake.wait(lock);
        }
    }
}

/* Removes one record of name: the calling thread's if it has one, else any. */
template <typename Container, typename NameOf, typename TidOf>
bool EraseOne(Container &items, const std::string &name, NameOf nameOf, TidOf tidOf)
{
    pid_t self = SelfTid();
    auto fallback = items.end();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (nameOf(*it) != name) {
            continue;
        }
        if (tidOf(*it) == self) {
            items.erase(it);
            return true;
        }
        // The first match is remembered, so a task added on one thread can be ended on another.
        // The scan goes on, because a record of the calling thread may still follow.
        if (fallback == items.end()) {
            fallback = it;
        }
    }
    if (fallback != items.end()) {
        items.erase(fallback);
        return true;
    }
    return false;
}

/* ------------------------------------------------------------------------ */
/* Encryption                                                               */
/* ------------------------------------------------------------------------ */

constexpr uint32_t kAesBlock = 16;
constexpr uint32_t kAesKeyLen = 32;
// The functions that return these codes use 0 for success. kCryptErrCipher also reports a failed
// draw of random bytes.
constexpr uint32_t kCryptErrParam = 1;
constexpr uint32_t kCryptErrSpace = 2;
constexpr uint32_t kCryptErrCipher = 3;

bool CryptArgsOk(uint32_t alg, const unsigned char *key, uint32_t keyLen, const unsigned char *iv, uint32_t ivLen,
                 const unsigned char *in, uint32_t inLen, const unsigned char *out, const uint32_t *outLen)
{
    // Algorithm 0 is AES-256 in CBC mode, hence the 32-byte key and 16-byte IV. EVP takes int
    // lengths and output may exceed input by one block, so inLen stays that far below INT_MAX. A
    // null input is accepted only with length 0.
    return alg == 0 && key != nullptr && keyLen == kAesKeyLen && iv != nullptr && ivLen == kAesBlock &&
           (in != nullptr || inLen == 0) && inLen <= static_cast<uint32_t>(INT_MAX) - kAesBlock && out != nullptr &&
           outLen != nullptr;
}

// Owns one OpenSSL context and frees it on every return path. ctx is null when the allocation
// failed, so users test it first. Copying is forbidden because two owners would free the same
// context.
struct CipherCtx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx &) = delete;
    CipherCtx &operator=(const CipherCtx &) = delete;
};

const char kSeqAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kSeqAlphabetLen = sizeof(kSeqAlphabet) - 1; /* 62 */

bool IsSchemeChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Returns 0 for anything that is not a port, so an explicit port 0 looks the same as none. "65535"
// passes, "65536" and "80a" give 0.
int ParsePort(const std::string &text)
{
    // Five digits reach at most 99999, so the sum below cannot overflow before the range is
    // tested.
    if (text.empty() || text.size() > 5) {
        return 0;
    }
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Exported: logging                                                        */
/* ------------------------------------------------------------------------ */

static bool LogWanted(int level)
{
    // A relaxed load may see a slightly old value. That is tolerable because WriteLine decides
    // again under the lock; the cost is one line formatted for nothing or dropped around a change
    // of settings.
    return level <= Log().writable.load(std::memory_order_relaxed);
}

extern "C" int YomLogWanted(int level)
{
    return LogWanted(level) ? 1 : 0;
}

extern "C" int DoLog(const char *module, int level, int flag, const char *func, const char *file, int line,
                     const char *format, ...)
{
    (void)flag;
    // Refused lines return here, before the prefix is built or the arguments are formatted. The
    // result is 0 whether or not a line was written.
    if (!LogWanted(level)) {
        return 0;
    }
    std::string prefix = module != nullptr ? std::string(module) + " " : std::string();
    va_list ap;
    va_start(ap, format);
    WriteLine(level, prefix, func, file, line, format, ap);
    va_end(ap);
    return 0;
}

extern "C" int IntelligentAnalyseDoStubToLog(const char *tag, const char *subTag, int level, int flag,
                                             const char *func, const char *file, int line, const char *format, ...)
{
    (void)flag;
    if (!LogWanted(level)) {
        return 0;
    }
    // The tags "net" and "ws" give the prefix "[net][ws] "; a null tag leaves its brackets empty.
    std::string prefix = std::string("[") + (tag != nullptr ? tag : "") + "][" + (subTag != nullptr ? subTag : "") +
                         "] ";
    va_list ap;
    va_start(ap, format);
    WriteLine(level, prefix, func, file, line, format, ap);
    va_end(ap);
    return 0;
}

extern "C" int UpdateLogConfig(const char *module, const char *logFile, uint32_t fileCount, uint32_t level)
{
    (void)module;
    LogState &log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.fileCount = fileCount;
    // The limit is applied while the value is still unsigned; a huge level cast first could turn
    // negative and silence the log.
    log.level = static_cast<int>(std::min<uint32_t>(level, YOM_LOG_TRACE));
    int ret = 0;
    if (logFile == nullptr || logFile[0] == '\0') {
        if (log.fd >= 0) {
            close(log.fd);
        }
        log.fd = -1;
        log.path.clear();
    } else if (log.fd < 0 || log.path != logFile) {
        // The new file is opened before the old one is closed, so after a failure logging goes on
        // in the old file, though already at the new level. Naming the current file again does not
        // reopen it.
        int fd = open(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) {
            ret = -1;
        } else {
            if (log.fd >= 0) {
                close(log.fd);
            }
            log.fd = fd;
            log.path = logFile;
        }
    }
    // This comes last because it needs the final level and descriptor. With no file open, -1 makes
    // LogWanted refuse the levels before any work is done.
    log.writable.store(log.fd >= 0 ? log.level : -1, std::memory_order_relaxed);
    return ret;
}

void LogStream::AddSensitiveWord(const std::string &word, int regulation)
{
    (void)regulation;
    std::string trimmed = TrimWord(word);
    // An empty word would match at every position, and MaskLine's word.size() - 1 would wrap
    // around.
    if (trimmed.empty()) {
        return;
    }
    LogState &log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The word is masked in lines written from now on. Nothing takes it out again, and adding it
    // twice has no further effect.
    log.words.insert(trimmed);
}

std::string LogStream::FilterWord(const std::string &text, int regulation)
{
    return FilterText(text, regulation);
}

extern "C" int FilterWord(const char *text, int regulation, char *buf, size_t size)
{
    if (text == nullptr || buf == nullptr || size == 0) {
        return -1;
    }
    std::string masked = FilterText(text, regulation);
    // The terminator needs a byte too, so the mask of six asterisks takes a buffer of at least 7.
    // A result that does not fit is replaced by an empty text, not cut.
    if (masked.size() >= size) {
        buf[0] = '\0';
        return -1;
    }
    std::memcpy(buf, masked.c_str(), masked.size() + 1);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Exported: watchdog and timing                                            */
/* ------------------------------------------------------------------------ */

extern "C" int AddStuckTask(uint32_t type, const char *name, uint32_t a, uint32_t b, uint32_t c)
{
    (void)type;
    (void)a;
    (void)b;
    (void)c;
    if (name == nullptr) {
        return -1;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // Each call adds a record even if the thread already has one of this name, so every add needs
    // its own delete.
    dog.stuck.emplace(name, SelfTid());
    return 0;
}

extern "C" int DeleteStuckTask(uint32_t type, const char *name)
{
    (void)type;
    if (name == nullptr) {
        return -1;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // INT_MIN sorts before any real thread id, so this finds the first record of the name
    // whichever thread added it.
    auto first = dog.stuck.lower_bound(std::make_pair(std::string(name), static_cast<pid_t>(INT_MIN)));
    auto mine = dog.stuck.find(std::make_pair(std::string(name), SelfTid()));
    if (mine != dog.stuck.end()) {
        dog.stuck.erase(mine);
        return 0;
    }
    // Reached when the calling thread has no record of this name. The name is compared because
    // lower_bound may have landed on the next name in order.
    if (first != dog.stuck.end() && first->first == name) {
        dog.stuck.erase(first);
        return 0;
    }
    return -1;
}

extern "C" uint32_t YomWatchdogStuckCount(const char *name)
{
    if (name == nullptr) {
        return 0;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    uint32_t count = 0;
    for (const auto &record : dog.stuck) {
        if (record.first == name) {
            ++count;
        }
    }
    return count;
}

extern "C" int AddBlockTask(uint32_t type, const char *name, uint32_t ms)
{
    (void)type;
    if (name == nullptr) {
        return -1;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // The first task starts the checker, and the lock keeps two callers from starting it twice.
    // The flag is set after the thread exists, so a failed start queues nothing and the next call
    // tries again.
    if (!dog.checkerStarted) {
        try {
            std::thread(BlockChecker).detach();
        } catch (...) {
            return -1;
        }
        dog.checkerStarted = true;
    }
    dog.blocks.push_back(BlockTask{name, SelfTid(), ms, Clock::now() + std::chrono::milliseconds(ms), false});
    // The checker may be asleep until a later deadline: if it waits 5000 ms and this task is due
    // in 200, it has to work out its sleep again.
    dog.wake.notify_all();
    return 0;
}

extern "C" int DeleteBlockTask(uint32_t type, const char *name)
{
    (void)type;
    if (name == nullptr) {
        return -1;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // Removing a task before its deadline prevents the report. One already reported is just
    // dropped, and the report counter stays as it is.
    bool erased = EraseOne(
        dog.blocks, name, [](const BlockTask &t) -> const std::string & { return t.name; },
        [](const BlockTask &t) { return t.tid; });
    return erased ? 0 : -1;
}

extern "C" uint32_t YomWatchdogBlockReports(void)
{
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    return dog.reports;
}

extern "C" int TimeTakenStart(uint32_t type, const char *key, int line, const char *label)
{
    (void)type;
    if (key == nullptr) {
        return 0;
    }
    Watchdog &dog = Dog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // The thread id is part of the key, so threads can time the same key side by side, and the
    // finish must come from the thread that started. A second start before the finish replaces the
    // first.
    dog.steps[std::make_pair(std::string(key), SelfTid())] =
        TimedStep{Clock::now(), line, label != nullptr ? label : ""};
    return 0;
}

extern "C" int TimeTakenFinish(uint32_t type, const char *key)
{
    (void)type;
    if (key == nullptr) {
        return 0;
    }
    TimedStep step;
    {
        Watchdog &dog = Dog();
        std::lock_guard<std::mutex> lock(dog.mutex);
        auto it = dog.steps.find(std::make_pair(std::string(key), SelfTid()));
        if (it == dog.steps.end()) {
            // A finish without a start is ignored and still returns 0.
            return 0;
        }
        // The step is copied out so that the lock is free again before the slow-step line is
        // logged.
        step = it->second;
        dog.steps.erase(it);
    }
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - step.start).count();
    // Only steps longer than a second are logged: 1000 ms stays silent, 1001 ms does not.
    if (ms > 1000) {
        DoLog("support", YOM_LOG_WARN, 0, __func__, __FILE__, __LINE__, "time taken: %s [%s] from line %d, %lld ms",
              key, step.label.c_str(), step.line, ms);
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Exported: random bytes and encryption                                    */
/* ------------------------------------------------------------------------ */

extern "C" uint32_t YOM_CPYPT_RealRandom(unsigned char *buf, uint32_t len)
{
    // RAND_bytes takes its length as an int, so larger requests are refused, not narrowed.
    if (buf == nullptr || len > static_cast<uint32_t>(INT_MAX)) {
        return kCryptErrParam;
    }
    if (len == 0) {
        return 0;
    }
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : kCryptErrCipher;
}

extern "C" uint32_t YOM_CRYPT_GetblockSize(uint32_t alg)
{
    return alg == 0 ? kAesBlock : 0;
}

extern "C" uint32_t YOM_CPYPT_Encrypt(uint32_t alg, const unsigned char *key, uint32_t keyLen,
                                      const unsigned char *iv, uint32_t ivLen, const unsigned char *in,
                                      uint32_t inLen, unsigned char *out, uint32_t *outLen, uint32_t outCap)
{
    if (!CryptArgsOk(alg, key, keyLen, iv, ivLen, in, inLen, out, outLen)) {
        return kCryptErrParam;
    }
    // Padding always adds 1 to 16 bytes, so a full last block costs a further one: 0 and 15 bytes
    // need 16, while 16 bytes need 32.
    uint64_t need = (static_cast<uint64_t>(inLen) / kAesBlock + 1) * kAesBlock;
    // Checked before anything is written, since EVP is not told the capacity of out.
    if (need > outCap) {
        return kCryptErrSpace;
    }
    CipherCtx c;
    if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        return kCryptErrCipher;
    }
    int written = 0;
    // Empty input skips the update, as in may be null then; the final step still writes one block
    // of padding.
    if (inLen > 0 && EVP_EncryptUpdate(c.ctx, out, &written, in, static_cast<int>(inLen)) != 1) {
        return kCryptErrCipher;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(c.ctx, out + written, &tail) != 1) {
        return kCryptErrCipher;
    }
    *outLen = static_cast<uint32_t>(written + tail);
    return 0;
}

extern "C" uint32_t YOM_CPYPT_Decrypt(uint32_t alg, const unsigned char *key, uint32_t keyLen,
                                      const unsigned char *iv, uint32_t ivLen, const unsigned char *in,
                                      uint32_t inLen, unsigned char *out, uint32_t *outLen, uint32_t outCap)
{
    // Padding makes every ciphertext at least one block long and a multiple of 16, so other
    // lengths are refused before any work.
    if (!CryptArgsOk(alg, key, keyLen, iv, ivLen, in, inLen, out, outLen) || inLen == 0 ||
        inLen % kAesBlock != 0) {
        return kCryptErrParam;
    }
    /* EVP may write up to inLen + one block; decrypt aside so that the
     * caller's capacity is never exceeded, and wipe the copy afterwards. */
    std::vector<unsigned char> plain(static_cast<size_t>(inLen) + kAesBlock);
    // Holds until all steps succeed. Failures do not return early, so that the wipe at the end is
    // always reached.
    uint32_t result = kCryptErrCipher;
    CipherCtx c;
    int written = 0;
    int tail = 0;
    if (c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
        EVP_DecryptUpdate(c.ctx, plain.data(), &written, in, static_cast<int>(inLen)) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, plain.data() + written, &tail) == 1) {
        uint32_t total = static_cast<uint32_t>(written + tail);
        // The plain length is known only once the padding is off: 32 bytes of input give 16 to 31.
        // If it does not fit, out and outLen stay untouched.
        if (total > outCap) {
            result = kCryptErrSpace;
        } else {
            if (total > 0) {
                std::memcpy(out, plain.data(), total);
            }
            *outLen = total;
            result = 0;
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

/* ------------------------------------------------------------------------ */
/* Exported: Base64 and sequence texts                                      */
/* ------------------------------------------------------------------------ */

extern "C" int QBX_BASE64Encode(const unsigned char *data, uint32_t len, char **out)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    // Empty input and every failure give length 0 and a null text. A text that is returned belongs
    // to the caller, who releases it with QBX_BASE64Free.
    if (data == nullptr || len == 0) {
        return 0;
    }
    // Each started group of three bytes takes four characters, so 4 bytes give 6 / 3 * 4 = 8. The
    // 64-bit sum cannot wrap, and the limit below exists because the length is returned as an int.
    uint64_t textLen = (static_cast<uint64_t>(len) + 2) / 3 * 4;
    if (textLen > static_cast<uint64_t>(INT_MAX)) {
        return 0;
    }
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(textLen) + 1));
    if (text == nullptr) {
        return 0;
    }
    size_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes become one 24-bit number that is read out as four 6-bit indexes: "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        text[o++] = table[(v >> 18) & 0x3F];
        text[o++] = table[(v >> 12) & 0x3F];
        text[o++] = table[(v >> 6) & 0x3F];
        text[o++] = table[v & 0x3F];
    }
    uint32_t rest = len - i;
    if (rest > 0) {
        // One or two bytes are left, and the missing bits count as zero. "M" gives "TQ==" and "Ma"
        // gives "TWE=".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (rest == 2) {
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        text[o++] = table[(v >> 18) & 0x3F];
        text[o++] = table[(v >> 12) & 0x3F];
        text[o++] = rest == 2 ? table[(v >> 6) & 0x3F] : '=';
        text[o++] = '=';
    }
    text[o] = '\0';
    *out = text;
    return static_cast<int>(o);
}

extern "C" void QBX_BASE64Free(char *text)
{
    std::free(text);
}

extern "C" uint32_t KWOS_Gen_Sequence(char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0) {
        return 1;
    }
    /* Bytes at or above the largest multiple of 62 are drawn again, so that
     * every character is equally likely. */
    const unsigned limit = 256 - 256 % kSeqAlphabetLen;
    uint32_t filled = 0;
    unsigned char pool[64];
    // One byte is kept for the terminator, so size 9 gives 8 characters and size 1 gives an empty
    // text without drawing anything.
    while (filled + 1 < size) {
        if (RAND_bytes(pool, sizeof(pool)) != 1) {
            OPENSSL_cleanse(pool, sizeof(pool));
            // A failed draw leaves an empty text, so that a half-filled one cannot pass for a
            // result.
            buf[0] = '\0';
            return 1;
        }
        for (size_t k = 0; k < sizeof(pool) && filled + 1 < size; ++k) {
            // The limit is 256 - 8 = 248, four full rounds of the alphabet. Byte 247 maps to index
            // 61, "z", while 248 to 255 are skipped and the outer loop draws more if needed.
            if (pool[k] < limit) {
                buf[filled++] = kSeqAlphabet[pool[k] % kSeqAlphabetLen];
            }
        }
    }
    // The characters follow directly from these bytes, so they are cleared from the stack.
    OPENSSL_cleanse(pool, sizeof(pool));
    buf[filled] = '\0';
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Exported: the proxy CONNECT routine                                      */
/* ------------------------------------------------------------------------ */

namespace {

/* The user agent the engine's own CONNECT carries. */
const char kProxyUserAgent[] = "Norvik-Desktop";
constexpr size_t kProxyHostMax = 255;

#define PROXY_LOG(level, fmt, ...) \
    DoLog("support", (level), 0, "yom_http_proxy_connect", __FILE__, __LINE__, fmt, ##__VA_ARGS__)

/* The host as a URL authority takes it: a name or IPv4 address of letters,
 * digits, '.', '-' and '_', or an IPv6 address in brackets (added when
 * missing). False for anything else, so nothing of the text can become a
 * scheme, user information or a path. */
bool UrlHost(const char *host, std::string *out)
{
    if (host == nullptr) {
        return false;
    }
    size_t len = strnlen(host, kProxyHostMax + 1);
    if (len == 0 || len > kProxyHostMax) {
        return false;
    }
    std::string text(host, len);
    bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    std::string inner = bracketed ? text.substr(1, text.size() - 2) : text;
    if (bracketed || inner.find(':') != std::string::npos) {
        bool ok = inner.find(':') != std::string::npos;
        for (char c : inner) {
            ok = ok && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
        }
        *out = "[" + inner + "]";
        return ok;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    *out = text;
    return true;
}

/* The schemes of a CURLINFO_PROXYAUTH_AVAIL mask, for the log. */
std::string AuthSchemes(long avail)
{
    static const struct {
        unsigned long bit;
        const char *name;
    } kSchemes[] = {{CURLAUTH_BASIC, "Basic"},   {CURLAUTH_DIGEST, "Digest"},      {CURLAUTH_NTLM, "NTLM"},
                    {CURLAUTH_NEGOTIATE, "Negotiate"}, {CURLAUTH_NTLM_WB, "NTLM_WB"}, {CURLAUTH_BEARER, "Bearer"}};
    std::string out;
    for (const auto &scheme : kSchemes) {
        if ((static_cast<unsigned long>(avail) & scheme.bit) != 0) {
            out += out.empty() ? "" : ",";
            out += scheme.name;
        }
    }
    return out.empty() ? "none" : out;
}

/* An easy handle released on every way out. */
struct EasyHandle {
    CURL *curl = curl_easy_init();
    ~EasyHandle()
    {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
    EasyHandle() = default;
    EasyHandle(const EasyHandle &) = delete;
    EasyHandle &operator=(const EasyHandle &) = delete;
};

} // namespace

extern "C" int yom_http_proxy_connect(const char *proxyHost, uint32_t proxyPort, const char *targetHost,
                                      uint32_t targetPort, uint32_t timeoutMs, int *pSocket, int *pProxyStatus)
{
    if (pSocket != nullptr) {
        *pSocket = -1;
    }
    if (pProxyStatus != nullptr) {
        *pProxyStatus = 0;
    }
    std::string proxy;
    std::string target;
    if (pSocket == nullptr || pProxyStatus == nullptr || timeoutMs == 0 || timeoutMs > static_cast<uint32_t>(LONG_MAX) ||
        proxyPort == 0 || proxyPort > 65535 || targetPort == 0 || targetPort > 65535 || !UrlHost(proxyHost, &proxy) ||
        !UrlHost(targetHost, &target)) {
        PROXY_LOG(YOM_LOG_ERROR, "param is invalid");
        return YOM_PROXY_CONNECT_PARAM;
    }
    const std::string proxyUrl = "http://" + proxy + ":" + std::to_string(proxyPort);
    /* http, never https: with CONNECT_ONLY an https URL would run a TLS
     * handshake inside the tunnel. */
    const std::string targetUrl = "http://" + target + ":" + std::to_string(targetPort);
    EasyHandle easy;
    if (easy.curl == nullptr) {
        PROXY_LOG(YOM_LOG_ERROR, "curl_easy_init failed");
        return YOM_PROXY_CONNECT_FAILED;
    }
    CURL *curl = easy.curl;
    const long timeout = static_cast<long>(timeoutMs);
    bool setOk = curl_easy_setopt(curl, CURLOPT_URL, targetUrl.c_str()) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str()) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP_1_0)) == CURLE_OK &&
                 /* An inherited no_proxy would connect straight to the
                  * target and still report success. */
                 curl_easy_setopt(curl, CURLOPT_NOPROXY, "") == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":") == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_USERAGENT, kProxyUserAgent) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK;
    if (!setOk) {
        PROXY_LOG(YOM_LOG_ERROR, "curl_easy_setopt failed");
        return YOM_PROXY_CONNECT_FAILED;
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    (void)curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
    *pProxyStatus = static_cast<int>(status);
    const std::string masked = FilterText(proxy, YOM_MASK_PROXY);
    if (status == 407) {
        long avail = 0;
        (void)curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &avail);
        PROXY_LOG(YOM_LOG_ERROR, "proxy %s refused the CONNECT: status %ld, schemes offered: %s", masked.c_str(),
                  status, AuthSchemes(avail).c_str());
        return YOM_PROXY_CONNECT_REFUSED;
    }
    if (status != 0 && status != 200) {
        PROXY_LOG(YOM_LOG_ERROR, "proxy %s answered the CONNECT with status %ld", masked.c_str(), status);
        return YOM_PROXY_CONNECT_REFUSED;
    }
    if (rc != CURLE_OK || status != 200) {
        PROXY_LOG(YOM_LOG_ERROR, "CONNECT through proxy %s failed: %d (%s)", masked.c_str(), static_cast<int>(rc),
                  curl_easy_strerror(rc));
        return YOM_PROXY_CONNECT_FAILED;
    }
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
        PROXY_LOG(YOM_LOG_ERROR, "no socket after the CONNECT");
        return YOM_PROXY_CONNECT_FAILED;
    }
    /* The handle's cleanup closes its socket: a duplicate keeps the tunnel. */
    int fd = fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PROXY_LOG(YOM_LOG_ERROR, "socket could not be kept: %d", errno);
        return YOM_PROXY_CONNECT_FAILED;
    }
    *pSocket = fd;
    PROXY_LOG(YOM_LOG_INFO, "tunnel through proxy %s established", masked.c_str());
    return YOM_PROXY_CONNECT_OK;
}

/* ------------------------------------------------------------------------ */
/* Exported: string helpers                                                 */
/* ------------------------------------------------------------------------ */

std::pair<std::string, int> StringHelper::ParseIpAndPort(const std::string &url)
{
    // The text is stripped in a fixed order: scheme, then path, query or fragment, then user
    // information. What remains is a host with an optional port, and port 0 in the result means
    // none or an invalid one.
    std::string rest = url;
    /* Only a scheme at the very start counts; a later "://" is path text. */
    if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        size_t i = 1;
        while (i < rest.size() && IsSchemeChar(rest[i])) {
            ++i;
        }
        // For "host:8443" the scan also stops at the colon, but "://" does not follow, so the text
        // is left whole.
        if (rest.compare(i, 3, "://") == 0) {
            rest.erase(0, i + 3);
        }
    }
    // The path has to go before the search for "@", or an "@" inside it would be taken for the end
    // of the user information.
    size_t end = rest.find_first_of("/?#");
    if (end != std::string::npos) {
        rest.resize(end);
    }
    // The last "@" counts, so a password that contains one is removed completely.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest.erase(0, at + 1);
    }

    // Brackets enclose a host that has colons of its own, so the port is looked for only behind
    // the closing one: "[v6]:443" gives "v6" and 443. Without a closing bracket the text is
    // returned as it is, with port 0.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            return {rest, 0};
        }
        std::string host = rest.substr(1, close - 1);
        int port = 0;
        if (close + 1 < rest.size() && rest[close + 1] == ':') {
            port = ParsePort(rest.substr(close + 2));
        }
        return {host, port};
    }
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        return {rest, 0};
    }
    if (rest.find(':', colon + 1) != std::string::npos) {
        /* A bare IPv6 address without brackets carries no port. */
        return {rest, 0};
    }
    // A bad port does not spoil the host: "host:99999" gives "host" and 0.
    return {rest.substr(0, colon), ParsePort(rest.substr(colon + 1))};
}

bool StringHelper::endsWith(const std::string &text, const std::string &suffix)
{
    // The size test comes first because the subtraction would wrap for a suffix longer than the
    // text. An empty suffix matches every text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
