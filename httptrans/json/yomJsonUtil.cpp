#include "yomJsonUtil.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

/* Deeper values are left as they are; the parser never makes them and a
 * caller-built value this deep is not a request. */
constexpr int kMaxScrubDepth = 1000;

void ScrubSecretsAt(Json::Value &value, int depth)
{
    if (depth > kMaxScrubDepth) {
        return;
    }
    if (value.isObject()) {
        for (const std::string &key : value.getMemberNames()) {
            Json::Value &child = value[key];
            if (key == "auth_info" && child.isObject()) {
                YomReplaceSecret(child, "password");
            } else if (key == "client_key_pwd") {
                YomReplaceSecret(value, "client_key_pwd");
                continue;
            }
            ScrubSecretsAt(child, depth + 1);
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            ScrubSecretsAt(value[i], depth + 1);
        }
    }
}

bool IsCredentialHeader(const Json::Value &name)
{
    if (!name.isString()) {
        return false;
    }
    const char *text = name.asCString();
    return KWOS_StriCmp(text, "Authorization") == 0 || KWOS_StriCmp(text, "Proxy-Authorization") == 0 ||
           KWOS_StriCmp(text, "Cookie") == 0;
}

void ScrubHeadersAt(Json::Value &value, int depth)
{
    if (depth > kMaxScrubDepth) {
        return;
    }
    if (value.isObject()) {
        const Json::Value &constValue = value;
        if (IsCredentialHeader(constValue["name"]) && value.isMember("value")) {
            YomWipeJsonText(value["value"]);
            value["value"] = 0;
        }
        for (const std::string &key : value.getMemberNames()) {
            ScrubHeadersAt(value[key], depth + 1);
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            ScrubHeadersAt(value[i], depth + 1);
        }
    }
}

} // namespace

void YomWipeJsonText(Json::Value &value)
{
    if (!value.isString()) {
        return;
    }
    const char *begin = nullptr;
    const char *end = nullptr;
    if (value.getString(&begin, &end) && begin != nullptr && end > begin) {
        const size_t len = static_cast<size_t>(end - begin);
        (void)memset_s(const_cast<char *>(begin), len, 0, len);
    }
}

void YomReplaceSecret(Json::Value &holder, const char *key)
{
    if (!holder.isObject()) {
        return;
    }
    const Json::Value &constHolder = holder;
    if (!constHolder[key].isString()) {
        return;
    }
    Json::Value &member = holder[key];
    YomWipeJsonText(member);
    member = 0;
}

void YomScrubSecrets(Json::Value &root)
{
    ScrubSecretsAt(root, 0);
}

void YomScrubCredentialHeaders(Json::Value &root)
{
    ScrubHeadersAt(root, 0);
}

namespace {

// Writers are kept for reuse, since making one costs more than writing a short
// answer. A writer keeps state while it writes, so each is lent to one caller
// at a time. A shared pool rather than one per thread: an object with a
// destructor in a caller's thread would keep the library loaded after
// dlclose until that thread ends.
class StyledWriterPool {
public:
    std::unique_ptr<Json::StreamWriter> Take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Json::StreamWriter> writer = std::move(free_.back());
                free_.pop_back();
                return writer;
            }
        }
        return std::unique_ptr<Json::StreamWriter>(Json::StreamWriterBuilder().newStreamWriter());
    }

    void Give(std::unique_ptr<Json::StreamWriter> writer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kKept) {
            free_.push_back(std::move(writer));
        }
    }

private:
    static constexpr size_t kKept = 8;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Json::StreamWriter>> free_;
};

StyledWriterPool &WriterPool()
{
    static StyledWriterPool pool;
    return pool;
}

}  // namespace

std::string YomStyledText(const Json::Value &value)
{
    std::unique_ptr<Json::StreamWriter> writer = WriterPool().Take();
    std::ostringstream out;
    if (value.hasComment(Json::commentBefore)) {
        out << '\n';
    }
    writer->write(value, &out);
    out << '\n';
    WriterPool().Give(std::move(writer));
    return out.str();
}

void YomWipeString(std::string &text)
{
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
}

bool YomParseJson(const char *begin, const char *end, Json::Value &root)
{
    std::string errors;
    bool ok = false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(begin, end, &root, &errors);
    } catch (...) {
        /* Too deep a text makes the parser throw: it counts as unparsable. */
        ok = false;
    }
    YomWipeString(errors);
    if (!ok) {
        root = Json::Value();
    }
    return ok;
}
