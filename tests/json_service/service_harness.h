// Harness of the command service tests: imports request texts and exports
// answers as the message layer does, through the public entry points only.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <yom_httptrans.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace svc_test {

inline Json::Value Parse(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        ADD_FAILURE() << "not JSON: " << text;
        return Json::Value();
    }
    return root;
}

inline std::string Write(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Imports a copy of the text (the entry point wipes the buffer it is given).
inline void Import(const std::string& text)
{
    std::vector<char> buf(text.begin(), text.end());
    HttpTransRecvMsgImport(buf.data(), static_cast<uint32_t>(buf.size()));
}

inline void Import(const Json::Value& request) { Import(Write(request)); }
inline void Import(const char* text) { Import(std::string(text)); }

// One exported text, parsed; false when none is queued.
inline bool ExportOne(Json::Value* out, std::string* raw = nullptr)
{
    char* msg = nullptr;
    if (!HttpTransSendMsgExport(&msg)) {
        return false;
    }
    std::string text = msg != nullptr ? msg : "";
    HttpTransFreeMsg(msg);
    if (raw != nullptr) {
        *raw = text;
    }
    *out = Parse(text);
    return true;
}

// Collects exported texts; Wait returns the first (not yet taken) one that
// matches, polling up to the time limit. Texts that do not match stay for
// later calls.
class Outbox {
 public:
    bool Wait(const std::function<bool(const Json::Value&)>& match, Json::Value* out, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = 0; i < seen_.size(); ++i) {
                if (match(seen_[i])) {
                    *out = seen_[i];
                    seen_.erase(seen_.begin() + static_cast<long>(i));
                    return true;
                }
            }
            Json::Value next;
            if (ExportOne(&next)) {
                seen_.push_back(next);
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The answer of a request with this "sno".
    bool Answer(uint32_t sno, Json::Value* out, int timeoutMs = 20000)
    {
        return Wait([sno](const Json::Value& v) { return v.isMember("sno") && v["sno"].asUInt() == sno; }, out,
                    timeoutMs);
    }
    // Takes whatever arrives within the time.
    void Drain(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            Json::Value next;
            if (ExportOne(&next)) {
                seen_.push_back(next);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    std::vector<Json::Value>& seen() { return seen_; }

 private:
    std::vector<Json::Value> seen_;
};

inline std::function<bool(const Json::Value&)> IsNotify(const char* description, uint32_t handle)
{
    return [description, handle](const Json::Value& v) {
        return v["description"].asString() == description && v["param"]["handle"].asUInt() == handle;
    };
}

inline Json::Value Request(uint32_t cmd, uint32_t sno, const Json::Value& param = Json::Value())
{
    Json::Value request(Json::objectValue);
    request["cmd"] = cmd;
    request["sno"] = sno;
    if (!param.isNull()) {
        request["param"] = param;
    }
    return request;
}

// Runs a request through HttpTransCallCmd and parses the answer; null when
// none came back.
inline Json::Value Call(Json::Value request)
{
    char* answer = HttpTransCallCmd(&request);
    if (answer == nullptr) {
        return Json::Value();
    }
    std::string text = answer;
    HttpTransFreeMsg(answer);
    return Parse(text);
}

// The service thread runs for the case and is stopped after it, the engine
// too; every case is its own process.
class ServiceTest : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_EQ(HttpTransServiceStartup(), 0u); }
    void TearDown() override
    {
        Json::Value ignored = Call(Request(2, 999999));
        (void)HttpTransServiceShutDown();
    }
    // Command 1 through the asynchronous road: registers this service.
    void InitEngine()
    {
        Import(Request(1, 1));
        Json::Value answer;
        ASSERT_TRUE(out.Answer(1, &answer));
        ASSERT_EQ(answer["result"].asInt(), 0);
    }
    Outbox out;
};

}  // namespace svc_test
