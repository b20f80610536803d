#pragma once

// Counts heap allocations made while an AllocationCounter::Scope is alive, to
// prove that audio-thread code allocates nothing:
//
//     {
//         AllocationCounter::Scope scope;
//         tone.render (left, right, numSamples);
//     }
//     EXPECT_EQ (AllocationCounter::count(), 0u);
//
// The header replaces the global operator new and delete, so include it in
// exactly one source file of a test executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

class AllocationCounter
{
public:
    // Starts counting from zero; counting stops when the outermost scope ends,
    // and count() keeps its value until the next scope starts.
    class Scope
    {
    public:
        Scope() noexcept
        {
            if (depth().fetch_add (1) == 0)
                counter().store (0);
        }

        ~Scope() { depth().fetch_sub (1); }

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;
    };

    static std::size_t count() noexcept { return counter().load(); }

    static void noteAllocation() noexcept
    {
        if (depth().load (std::memory_order_relaxed) > 0)
            counter().fetch_add (1, std::memory_order_relaxed);
    }

private:
    static std::atomic<int>& depth() noexcept
    {
        static std::atomic<int> value { 0 };
        return value;
    }

    static std::atomic<std::size_t>& counter() noexcept
    {
        static std::atomic<std::size_t> value { 0 };
        return value;
    }
};

namespace allocation_counter_detail
{
    inline void* allocate (std::size_t size) noexcept
    {
        AllocationCounter::noteAllocation();
        return std::malloc (size == 0 ? 1 : size);
    }

    inline void* allocateAligned (std::size_t size, std::align_val_t alignment) noexcept
    {
        AllocationCounter::noteAllocation();
        const auto align = static_cast<std::size_t> (alignment);
        const auto rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
        return std::aligned_alloc (align, rounded);
    }

    inline void* orThrow (void* p)
    {
        if (p == nullptr)
            throw std::bad_alloc();

        return p;
    }
}

// Every form is replaced so that no allocation bypasses the count and every
// block is released by the allocator that made it (sanitizers check the pairing).
// Once inlined, GCC sees new paired with free and would warn; here that is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new (std::size_t size) { return allocation_counter_detail::orThrow (allocation_counter_detail::allocate (size)); }
void* operator new[] (std::size_t size) { return allocation_counter_detail::orThrow (allocation_counter_detail::allocate (size)); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocation_counter_detail::allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocation_counter_detail::allocate (size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocation_counter_detail::orThrow (allocation_counter_detail::allocateAligned (size, a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocation_counter_detail::orThrow (allocation_counter_detail::allocateAligned (size, a)); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocation_counter_detail::allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocation_counter_detail::allocateAligned (size, a); }

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
#pragma GCC diagnostic pop
