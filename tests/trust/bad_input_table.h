// The table both bad-input suites run: each case a call with the code a
// caller must get back, and adapters for calls that return nothing or a
// pointer. A case that crashes or hangs fails the whole test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace bad_input {

struct Case {
    const char *name;
    std::function<uint32_t()> call;
    uint32_t expected;
};

inline void RunTable(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
}

// A void call: it must return (no crash, no hang).
template <typename Fn>
std::function<uint32_t()> Returns(Fn fn)
{
    return [fn]() -> uint32_t {
        fn();
        return 0;
    };
}

// A call that hands out a pointer: 0 when it is NULL.
template <typename Fn>
std::function<uint32_t()> NullPointer(Fn fn)
{
    return [fn]() -> uint32_t { return fn() == nullptr ? 0u : 1u; };
}

}  // namespace bad_input
