/*
 * yom_cfg: global settings by number, kept in memory for the life of the
 * process.
 */
#include "yom_cfg.h"

#include <string.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// Keeps integer settings and byte records in two maps behind one mutex, which each exported
// function takes while it touches them. A setter replaces what its map held under the number and a
// getter hands back a copy, so callers hold no reference into the maps. The same number may be
// present in both maps at once, and clearing it removes both entries.
struct Settings {
    std::mutex mutex;
    std::map<uint32_t, int32_t> ints;
    std::map<uint32_t, std::vector<unsigned char>> records;
};

/* Never destroyed: a late reader at process exit must not meet a dead map. */
Settings &Cfg()
{
    static Settings *settings = new Settings();
    return *settings;
}

/* Records may carry TLS settings; their bytes do not outlive the record. */
void Wipe(std::vector<unsigned char> &bytes)
{
    if (!bytes.empty()) {
        // A plain memset just before the storage is freed could be optimised away; explicit_bzero
        // is not.
        explicit_bzero(bytes.data(), bytes.size());
    }
}

} // namespace

extern "C" int32_t YomGetGlobalInt32CfgWithDefVal(uint32_t id, int32_t def)
{
    Settings &cfg = Cfg();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    auto it = cfg.ints.find(id);
    return it != cfg.ints.end() ? it->second : def;
}

extern "C" int32_t YomSetGlobalInt32Cfg(uint32_t id, int32_t value)
{
    Settings &cfg = Cfg();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    cfg.ints[id] = value;
    return 0;
}

extern "C" int32_t YomGetGlobalCfg(uint32_t id, void *buf, uint32_t size)
{
    if (buf == nullptr) {
        return -1;
    }
    Settings &cfg = Cfg();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    auto it = cfg.records.find(id);
    if (it == cfg.records.end()) {
        return -1;
    }
    // The shorter length wins: a 12-byte record read into 8 bytes gives its first 8, and a 4-byte
    // record leaves the rest of buf as it was.
    size_t n = it->second.size() < size ? it->second.size() : size;
    if (n > 0) {
        memcpy(buf, it->second.data(), n);
    }
    return 0;
}

extern "C" int32_t YomSetGlobalCfg(uint32_t id, const void *buf, uint32_t size)
{
    if (buf == nullptr && size > 0) {
        return -1;
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    std::vector<unsigned char> record(bytes, bytes + size);
    Settings &cfg = Cfg();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    auto it = cfg.records.find(id);
    if (it != cfg.records.end()) {
        // The old bytes are cleared before the swap, because record then takes over that storage
        // and frees it without clearing.
        Wipe(it->second);
        it->second.swap(record);
    } else {
        cfg.records.emplace(id, std::move(record));
    }
    return 0;
}

extern "C" void YomClearGlobalCfg(uint32_t id)
{
    Settings &cfg = Cfg();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    cfg.ints.erase(id);
    auto it = cfg.records.find(id);
    if (it != cfg.records.end()) {
        Wipe(it->second);
        cfg.records.erase(it);
    }
}
