#pragma once

#include <cstdint>

namespace mornaly::test
{

/*  Counts heap allocations, frees and blocking lock calls made by threads while they are marked as the audio thread.
    The counters see malloc/free (and so every operator new and delete) and the pthread mutex, read-write lock and
    condition-variable waits that std::mutex and juce::CriticalSection use. Of the mutex locks, those that found the
    mutex held by another thread, and so kept the audio thread waiting, are counted apart.
*/
struct AudioThreadProbe
{
    /** Marks the calling thread as an audio thread for the lifetime of the scope. */
    class Scope
    {
    public:
        Scope() noexcept;
        ~Scope() noexcept;
    private:
        bool wasMarked;
    };

    static void reset() noexcept;
    static int64_t allocations() noexcept;
    static int64_t frees() noexcept;
    static int64_t locks() noexcept;
    static int64_t waits() noexcept;
};

} // namespace mornaly::test
