/*
 * Counts heap allocations, frees, lock calls and blocked mutexes on threads marked as audio
 * threads, by putting its own functions in place of the C library's. A Scope marks the current
 * thread; each replacement consults the thread-local flags, counts if they say so, and forwards to
 * the real function. Under the address sanitizer, hooks in its runtime count the heap calls
 * instead. Under the thread sanitizer nothing is replaced or hooked, so the counts stay at zero.
 * All marked threads share one set of counters.
 */
#include "AudioThreadProbe.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>

#if defined (__SANITIZE_ADDRESS__)
// Exported by the sanitizer runtime; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*));
#endif

namespace mornaly::test
{

namespace
{
    // Plain thread-local flags with constant initialisation: reading them never allocates, so they are safe inside
    // the allocator itself.
    thread_local bool onAudioThread = false;
    // Set while the probe does work of its own, so that what this allocates or locks is not
    // charged to the audio thread.
    thread_local bool insideProbe = false;

    // Constant-initialised, so they are usable by allocations that run before the program's
    // dynamic initialisers. Relaxed increments are enough, as no other data is ordered by them.
    std::atomic<int64_t> allocationCount { 0 };
    std::atomic<int64_t> freeCount { 0 };
    std::atomic<int64_t> lockCount { 0 };
    std::atomic<int64_t> waitCount { 0 };

    inline void countAllocation() noexcept
    {
        if (onAudioThread && ! insideProbe)
            allocationCount.fetch_add (1, std::memory_order_relaxed);
    }

    inline void countFree (void* pointer) noexcept
    {
        // Freeing a null pointer does nothing, so it is not counted.
        if (pointer != nullptr && onAudioThread && ! insideProbe)
            freeCount.fetch_add (1, std::memory_order_relaxed);
    }

    inline void countLock() noexcept
    {
        if (onAudioThread && ! insideProbe)
            lockCount.fetch_add (1, std::memory_order_relaxed);
    }

    inline bool onMarkedThread() noexcept
    {
        return onAudioThread && ! insideProbe;
    }

    // RTLD_NEXT looks up the definition after this one in the search order, the real function; an
    // ordinary lookup could find the replacement itself and recurse without end. The caller's
    // static pointer keeps the result, so later calls skip the lookup.
    template <typename Function>
    Function findNext (Function& cache, const char* name) noexcept
    {
        if (cache == nullptr)
        {
            // Restored rather than cleared, so a lookup made inside another leaves the outer one
            // marked.
            const auto wasInside = insideProbe;
            insideProbe = true;   // dlsym may allocate the first time; that is the probe's cost, not the caller's
            cache = reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
            insideProbe = wasInside;
        }

        return cache;
    }

   #if defined (__SANITIZE_ADDRESS__)
    void onSanitizerMalloc (const volatile void*, size_t) { countAllocation(); }
    void onSanitizerFree (const volatile void* pointer)   { countFree (const_cast<void*> (pointer)); }

    // Registers the hooks as a side effect of initialising this constant; allocations made earlier
    // are not seen.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onSanitizerMalloc,
                                                                                           onSanitizerFree);
   #endif
}

// Remembers the previous mark, so an inner scope that ends leaves the outer one in force. The flag
// is thread-local, so a scope must end on the thread that began it.
AudioThreadProbe::Scope::Scope() noexcept : wasMarked (onAudioThread) { onAudioThread = true; }
AudioThreadProbe::Scope::~Scope() noexcept                           { onAudioThread = wasMarked; }

// Four separate stores, not one step: call it while no marked thread is counting, or the counts
// may mix old and new.
void AudioThreadProbe::reset() noexcept
{
    allocationCount = 0;
    freeCount = 0;
    lockCount = 0;
    waitCount = 0;
}

int64_t AudioThreadProbe::allocations() noexcept { return allocationCount.load(); }
int64_t AudioThreadProbe::frees() noexcept       { return freeCount.load(); }
int64_t AudioThreadProbe::locks() noexcept       { return lockCount.load(); }
int64_t AudioThreadProbe::waits() noexcept       { return waitCount.load(); }

} // namespace mornaly::test

//======================================================================================================================
// Interposed C entry points. The sanitizer owns malloc when it is present; otherwise the probe forwards to glibc.
extern "C"
{
#if ! defined (__SANITIZE_ADDRESS__) && ! defined (__SANITIZE_THREAD__)
// glibc's own entry points. Looking malloc up with dlsym instead would be circular, as dlsym may
// itself allocate.
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void  __libc_free (void*);

void* malloc (size_t size)                   { mornaly::test::countAllocation(); return __libc_malloc (size); }
void* calloc (size_t count, size_t size)     { mornaly::test::countAllocation(); return __libc_calloc (count, size); }
// One allocation, whether the block grows in place or moves; the release of an old block is not
// counted as a free.
void* realloc (void* pointer, size_t size)   { mornaly::test::countAllocation(); return __libc_realloc (pointer, size); }
void* memalign (size_t alignment, size_t size) { mornaly::test::countAllocation(); return __libc_memalign (alignment, size); }
void* aligned_alloc (size_t alignment, size_t size) { mornaly::test::countAllocation(); return __libc_memalign (alignment, size); }
void free (void* pointer)                    { mornaly::test::countFree (pointer); __libc_free (pointer); }

int posix_memalign (void** result, size_t alignment, size_t size)
{
    mornaly::test::countAllocation();
    *result = __libc_memalign (alignment, size);
    // The error comes back as the result, not through errno. Null for a size of 0 is a valid
    // answer; for any other size it means out of memory.
    return *result != nullptr || size == 0 ? 0 : 12 /* ENOMEM */;
}
#endif

#if ! defined (__SANITIZE_THREAD__)
// On a marked thread a trylock comes first, to tell a free mutex from a held one: taken at once,
// it adds one lock and no wait; refused, it adds one of each and then blocks in the real function.
// Other threads go straight to the real lock.
int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    static int (*next) (pthread_mutex_t*) = nullptr;
    static int (*tryNext) (pthread_mutex_t*) = nullptr;
    mornaly::test::countLock();

    if (mornaly::test::onMarkedThread())
    {
        if (mornaly::test::findNext (tryNext, "pthread_mutex_trylock") (mutex) == 0)
            return 0;

        mornaly::test::waitCount.fetch_add (1, std::memory_order_relaxed);
    }

    return mornaly::test::findNext (next, "pthread_mutex_lock") (mutex);
}

// Adds to the lock count only, even when it blocks; the wait count covers mutexes alone.
int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
{
    static int (*next) (pthread_rwlock_t*) = nullptr;
    mornaly::test::countLock();
    return mornaly::test::findNext (next, "pthread_rwlock_rdlock") (lock);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
{
    static int (*next) (pthread_rwlock_t*) = nullptr;
    mornaly::test::countLock();
    return mornaly::test::findNext (next, "pthread_rwlock_wrlock") (lock);
}

// Counted as a lock before the thread goes to sleep, not under waits.
int pthread_cond_wait (pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    static int (*next) (pthread_cond_t*, pthread_mutex_t*) = nullptr;
    mornaly::test::countLock();
    return mornaly::test::findNext (next, "pthread_cond_wait") (condition, mutex);
}
#endif
}
