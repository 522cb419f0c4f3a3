// JSON command texts through the service's entry points: the import road
// (service thread), HttpTransSendCmd and HttpTransCallCmd. The record calls
// are closed for good before the first input, so a request never leaves
// the process whatever URL a text names; everything up to that call runs.
#include <json/json.h>
#include <yom_httptrans.h>

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)yom_http_init();
    (void)yom_http_forced_uninit();
    (void)HttpTrSetRunMode(0);
    (void)HttpTransServiceStartup();
    return 0;
}

static void DrainAnswers()
{
    char *pcMsg = nullptr;
    while (HttpTransSendMsgExport(&pcMsg)) {
        HttpTransFreeMsg(pcMsg);
        pcMsg = nullptr;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t road = data[0] % 3;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (road == 0) {
        HttpTransSendCmd(text.c_str());
    } else if (road == 1) {
        if (!text.empty()) {
            std::vector<char> buf(text.begin(), text.end());
            HttpTransRecvMsgImport(buf.data(), static_cast<uint32_t>(buf.size()));
        }
    } else {
        Json::Value request;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        bool parsed = false;
        try {
            parsed = reader->parse(text.data(), text.data() + text.size(), &request, &errors);
        } catch (...) {
            parsed = false;  // jsoncpp's own limits; not the library's input
        }
        if (parsed) {
            HttpTransFreeMsg(HttpTransCallCmd(&request));
        }
    }
    DrainAnswers();
    return 0;
}
