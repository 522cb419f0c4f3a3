// The answer text: exactly what Json::Value::toStyledString writes, also
// from several threads at once.
#include <gtest/gtest.h>

#include "yomJsonUtil.h"

#include <json/json.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Checks YomStyledText against toStyledString over a list of awkward values, first twice in a row
// on one thread and then on four threads that read the same values.
std::vector<Json::Value> Values()
{
    std::vector<Json::Value> values;
    Json::Value answer(Json::objectValue);
    answer["description"] = "yom_http_syn_send";
    answer["result"] = 0;
    answer["sno"] = 4294967295u;
    Json::Value& param = answer["param"];
    param["recv_body"] = "caf\xc3\xa9 \x01 \"q\" \\ / \t\r\n\xf0\x9f\x98\x80";
    param["resp_code"] = -1;
    param["ratio"] = 0.25;
    param["out_header"].append(Json::Value(Json::objectValue))["header_name"] = "X";
    param["empty_list"] = Json::Value(Json::arrayValue);
    param["empty_object"] = Json::Value(Json::objectValue);
    // The length is passed because the bytes contain a zero, at which a plain C string would end
    // after one byte.
    param["binary"] = std::string("\xff\x00\xfe", 3);
    // param refers into answer, so it has to be filled before this copy is made; later changes
    // would not reach the list.
    values.push_back(answer);
    values.emplace_back();
    values.emplace_back("text");
    values.emplace_back(true);
    Json::Value commented(Json::objectValue);
    commented["a"] = 1;
    commented.setComment(std::string("// before"), Json::commentBefore);
    values.push_back(commented);
    return values;
}

TEST(JsonServiceText, AnswerTextIsTheStyledTextOfTheValue)
{
    for (const Json::Value& value : Values()) {
        EXPECT_EQ(YomStyledText(value), value.toStyledString());
        EXPECT_EQ(YomStyledText(value), value.toStyledString()) << "the kept writer starts afresh";
    }
}

TEST(JsonServiceText, ThreadsWriteTheirOwnTexts)
{
    const std::vector<Json::Value> values = Values();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&values, &mismatches, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread starts one value further on, so different texts are written side by
                // side: with five values, thread 2 goes 2, 3, 4, 0, 1.
                const Json::Value& value = values[(t + i) % values.size()];
                if (YomStyledText(value) != value.toStyledString()) {
                    // Each thread counts in its own element, and the totals are read only after
                    // the joins, so no lock is needed.
                    mismatches[t]++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
