/* The response header list. */
#include <gtest/gtest.h>

#include "httplist.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Turns the list into name and value pairs, so that order and content are checked in one
// comparison. A null list gives an empty vector.
std::vector<std::pair<std::string, std::string>> Items(const HttpHeadlist *p)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (; p != nullptr; p = p->pstNext) {
        out.emplace_back(p->pcName, p->pcValue);
    }
    return out;
}

}  // namespace

TEST(HelpersHeadlist, AppendToEmptyListMakesTheNodeTheHead)
{
    // With no list to extend, the returned node is the list, so the caller has to keep the result.
    HttpHeadlist *h = HTTP_HeadlistAppend(nullptr, "Content-Type", "text/plain");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->pcName, "Content-Type");
    EXPECT_STREQ(h->pcValue, "text/plain");
    EXPECT_EQ(h->pstNext, nullptr);
    HTTP_HeadlistFreeAll(h);
}

TEST(HelpersHeadlist, FourthNodeGoesBehindTheThirdAndHeadStays)
{
    const char *pcName = "D";
    std::string value = "4";
    HttpHeadlist *h = HTTP_HeadlistAppend(nullptr, "A", "1");
    ASSERT_NE(h, nullptr);
    // Once a head exists, each append returns that same head and hangs the new node at the end.
    ASSERT_EQ(HTTP_HeadlistAppend(h, "B", "2"), h);
    ASSERT_EQ(HTTP_HeadlistAppend(h, "C", "3"), h);
    ASSERT_EQ(HTTP_HeadlistAppend(h, pcName, value.c_str()), h);
    value = "changed";  // the node holds its own copy
    EXPECT_EQ(Items(h), (std::vector<std::pair<std::string, std::string>>{
                            {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}));
    // The name is a literal and cannot be changed to prove the copy, as was done with the value,
    // so its address is compared instead.
    EXPECT_NE(h->pstNext->pstNext->pstNext->pcName, pcName);
    HTTP_HeadlistFreeAll(h);
}

TEST(HelpersHeadlist, NullNameOrValueFailsAndLeavesListIntact)
{
    HttpHeadlist *h = HTTP_HeadlistAppend(nullptr, "A", "1");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(HTTP_HeadlistAppend(h, "B", "2"), h);
    // Failure gives null, not the old head. Assigning the result straight to h would lose the
    // list, which still holds A and B and must be freed.
    EXPECT_EQ(HTTP_HeadlistAppend(h, nullptr, "x"), nullptr);
    EXPECT_EQ(HTTP_HeadlistAppend(h, "x", nullptr), nullptr);
    EXPECT_EQ(HTTP_HeadlistAppend(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(Items(h), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
    HTTP_HeadlistFreeAll(h);
}

TEST(HelpersHeadlist, EmptyTextsAreKept)
{
    // An empty value is stored as "" and differs from null, which is refused.
    HttpHeadlist *h = HTTP_HeadlistAppend(nullptr, "X-Empty", "");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->pcValue, "");
    HTTP_HeadlistFreeAll(h);
}

TEST(HelpersHeadlist, FreeAllOfNullDoesNothing)
{
    HTTP_HeadlistFreeAll(nullptr);
}

TEST(HelpersHeadlist, AppendByLengthCopiesExactlyTheGivenBytesAndNamesTheNewNode)
{
    // Neither part ends in a NUL here: the name is bytes 0 to 13, the colon and blank are 14 and
    // 15, and the value is byte 16. A copy that looked for the terminator would take in the rest
    // of the line.
    const char acLine[] = "Content-Length: 2\n";
    HttpHeadlist *pstNode = nullptr;
    HttpHeadlist *h = HTTP_HeadlistAppendN(nullptr, "A", 1, "1", 1, &pstNode);
    ASSERT_NE(h, nullptr);
    // The call returns the head and hands the new node out separately. For the first node the two
    // are the same; after the second append they differ.
    EXPECT_EQ(pstNode, h);
    ASSERT_EQ(HTTP_HeadlistAppendN(h, acLine, 14, acLine + 16, 1, &pstNode), h);
    EXPECT_EQ(pstNode, h->pstNext);
    EXPECT_EQ(Items(h), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"Content-Length", "2"}}));
    // The length 0 does not excuse a null name, and the refused call adds no node.
    EXPECT_EQ(HTTP_HeadlistAppendN(h, nullptr, 0, "x", 1, nullptr), nullptr);
    EXPECT_EQ(Items(h).size(), 2u);
    HTTP_HeadlistFreeAll(h);
}
