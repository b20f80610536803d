#pragma once

// Counts heap allocations made through operator new while an AllocationCounter is alive.
// It replaces the global allocation functions, so include it in exactly one source file
// of a test executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counting
{
    inline std::atomic<long> allocations { 0 };
    inline std::atomic<int> activeCounters { 0 };

    inline void* allocate (std::size_t size, std::size_t alignment)
    {
        if (activeCounters.load (std::memory_order_relaxed) > 0)
            allocations.fetch_add (1, std::memory_order_relaxed);

        if (size == 0)
            size = 1;

        void* block = alignment > alignof (std::max_align_t)
                        ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                        : std::malloc (size);
        return block;
    }
}

class AllocationCounter
{
public:
    AllocationCounter() : start (allocation_counting::allocations.load())
    {
        allocation_counting::activeCounters.fetch_add (1);
    }

    ~AllocationCounter() { allocation_counting::activeCounters.fetch_sub (1); }

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    // Allocations since this counter was made.
    long count() const { return allocation_counting::allocations.load() - start; }

private:
    long start;
};

// GCC pairs an inlined replacement operator delete with the operator new it saw and takes the
// free() here for a mismatch; both sides use malloc and free, so the warning is silenced.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new (std::size_t size)
{
    if (void* block = allocation_counting::allocate (size, 0))
        return block;

    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    return operator new (size);
}

void* operator new (std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocation_counting::allocate (size, static_cast<std::size_t> (alignment)))
        return block;

    throw std::bad_alloc();
}

void* operator new[] (std::size_t size, std::align_val_t alignment)
{
    return operator new (size, alignment);
}

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation_counting::allocate (size, 0);
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation_counting::allocate (size, 0);
}

void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocation_counting::allocate (size, static_cast<std::size_t> (alignment));
}

void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocation_counting::allocate (size, static_cast<std::size_t> (alignment));
}

void operator delete (void* block) noexcept                                   { std::free (block); }
void operator delete[] (void* block) noexcept                                 { std::free (block); }
void operator delete (void* block, std::size_t) noexcept                      { std::free (block); }
void operator delete[] (void* block, std::size_t) noexcept                    { std::free (block); }
void operator delete (void* block, std::align_val_t) noexcept                 { std::free (block); }
void operator delete[] (void* block, std::align_val_t) noexcept               { std::free (block); }
void operator delete (void* block, std::size_t, std::align_val_t) noexcept    { std::free (block); }
void operator delete[] (void* block, std::size_t, std::align_val_t) noexcept  { std::free (block); }
void operator delete (void* block, const std::nothrow_t&) noexcept            { std::free (block); }
void operator delete[] (void* block, const std::nothrow_t&) noexcept          { std::free (block); }

#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic pop
#endif
