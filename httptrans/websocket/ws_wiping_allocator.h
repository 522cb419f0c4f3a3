/* An allocator that wipes every block before it hands it back to its base
 * allocator. The WebSocket message lists use it for their nodes: a short
 * message lives inside its string object, so inside the node, where the
 * string's own secure allocator never sees it. */
#ifndef WS_WIPING_ALLOCATOR_H
#define WS_WIPING_ALLOCATOR_H

#include "yom_os_adapter.h"

#include <cstddef>
#include <memory>

template <typename T, typename Base = std::allocator<T>>
class WsWipingAllocator : public Base {
public:
    using value_type = T;
    using BaseTraits = std::allocator_traits<Base>;
    using propagate_on_container_copy_assignment = typename BaseTraits::propagate_on_container_copy_assignment;
    using propagate_on_container_move_assignment = typename BaseTraits::propagate_on_container_move_assignment;
    using propagate_on_container_swap = typename BaseTraits::propagate_on_container_swap;
    using is_always_equal = typename BaseTraits::is_always_equal;
    template <typename U>
    struct rebind {
        using other = WsWipingAllocator<U, typename BaseTraits::template rebind_alloc<U>>;
    };

    WsWipingAllocator() = default;
    explicit WsWipingAllocator(const Base &stBase) : Base(stBase) {}
    template <typename U, typename OtherBase>
    WsWipingAllocator(const WsWipingAllocator<U, OtherBase> &stOther) : Base(stOther.base())
    {
    }

    const Base &base() const { return *this; }

    T *allocate(std::size_t uiCount) { return BaseTraits::allocate(*this, uiCount); }

    /* The block holds no live object any more: its bytes are overwritten,
     * never read. */
    void deallocate(T *pBlock, std::size_t uiCount)
    {
        if (pBlock != nullptr) {
            std::size_t uiBytes = uiCount * sizeof(T);
            (void)memset_s(static_cast<void *>(pBlock), uiBytes, 0, uiBytes);
        }
        BaseTraits::deallocate(*this, pBlock, uiCount);
    }
};

template <typename T, typename BaseT, typename U, typename BaseU>
bool operator==(const WsWipingAllocator<T, BaseT> &a, const WsWipingAllocator<U, BaseU> &b)
{
    return a.base() == b.base();
}

template <typename T, typename BaseT, typename U, typename BaseU>
bool operator!=(const WsWipingAllocator<T, BaseT> &a, const WsWipingAllocator<U, BaseU> &b)
{
    return !(a == b);
}

#endif /* WS_WIPING_ALLOCATOR_H */
