#pragma once

// Counts heap allocations made while an AllocationCounter::Scope is alive, so a
// test can prove that a real-time path allocates nothing.
//
// It replaces the global allocation functions of the whole test executable, and
// replacements may not be inline: include this header from exactly one source
// file per executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

class AllocationCounter
{
public:
    // Starts a fresh count when the outermost scope opens; the count stays
    // readable after the scope has closed.
    class Scope
    {
    public:
        Scope() noexcept
        {
            if (activeScopes.fetch_add (1) == 0)
                allocations.store (0);
        }

        ~Scope() noexcept { activeScopes.fetch_sub (1); }

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;
    };

    static std::size_t count() noexcept { return allocations.load(); }

    static void noteAllocation() noexcept
    {
        if (activeScopes.load (std::memory_order_relaxed) > 0)
            allocations.fetch_add (1, std::memory_order_relaxed);
    }

private:
    static inline std::atomic<int> activeScopes { 0 };
    static inline std::atomic<std::size_t> allocations { 0 };
};

namespace AllocationCounterDetail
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

    // Kept out of line so the compiler does not pair free() with a new-expression
    // it can see and report a mismatch that is not one.
    [[gnu::noinline]] inline void release (void* block) noexcept
    {
        std::free (block);
    }

    inline void* orThrow (void* block)
    {
        if (block == nullptr)
            throw std::bad_alloc();

        return block;
    }
}

void* operator new (std::size_t size)                                                { return AllocationCounterDetail::orThrow (AllocationCounterDetail::allocate (size)); }
void* operator new[] (std::size_t size)                                              { return AllocationCounterDetail::orThrow (AllocationCounterDetail::allocate (size)); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept                { return AllocationCounterDetail::allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept              { return AllocationCounterDetail::allocate (size); }
void* operator new (std::size_t size, std::align_val_t a)                            { return AllocationCounterDetail::orThrow (AllocationCounterDetail::allocateAligned (size, a)); }
void* operator new[] (std::size_t size, std::align_val_t a)                          { return AllocationCounterDetail::orThrow (AllocationCounterDetail::allocateAligned (size, a)); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept   { return AllocationCounterDetail::allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return AllocationCounterDetail::allocateAligned (size, a); }

void operator delete (void* p) noexcept                                              { AllocationCounterDetail::release (p); }
void operator delete[] (void* p) noexcept                                            { AllocationCounterDetail::release (p); }
void operator delete (void* p, std::size_t) noexcept                                 { AllocationCounterDetail::release (p); }
void operator delete[] (void* p, std::size_t) noexcept                               { AllocationCounterDetail::release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept                       { AllocationCounterDetail::release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept                     { AllocationCounterDetail::release (p); }
void operator delete (void* p, std::align_val_t) noexcept                            { AllocationCounterDetail::release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept                          { AllocationCounterDetail::release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept               { AllocationCounterDetail::release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept             { AllocationCounterDetail::release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept     { AllocationCounterDetail::release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept   { AllocationCounterDetail::release (p); }
