#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Support/LoopbackNetwork.h"
#include "Support/SessionConsole.h"
#include "UI/AppMenu.h"

#include <chrono>
#include <functional>
#include <thread>

// Every test in this program runs inside a network namespace whose only interface is loopback (Tests/Support/
// loopback-only); the tests check it again before they switch Link on.

namespace mornaly::test
{
namespace
{

using namespace appMenu;

struct LinkMenuConsole
{
    LinkMenuConsole() { c.mixer.rebuild(); }

    void apply (int result)
    {
        applyAppMenuResult (result, {}, c.engine, c.manager, c.learn, c.recorder, c.session, AppMenuCommands());
    }

    // The Link submenu's two items as the menu built now shows them: { enabled, ticked } of each.
    std::vector<std::pair<bool, bool>> linkItems()
    {
        const auto menu = buildAppMenu (readAppMenuState (c.engine, c.manager, c.learn, c.recorder, c.session));
        const auto* submenu = findSubmenu (menu, "Ableton Link");
        std::vector<std::pair<bool, bool>> shown;

        if (submenu == nullptr || ! submenu->enabled)
            return shown;

        for (const auto& item : submenu->submenu)
            shown.push_back ({ item.enabled, item.ticked });

        return shown;
    }

    // Runs the console's engine and a peer engine block by block (10 ms of sound every 10 ms) until `done`.
    bool runWithPeerUntil (AudioEngine& peer, const std::function<bool()>& done, double seconds = 30.0)
    {
        CallbackBuffers peerDevice (0, 2, 480);
        const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;

        while (! done())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return false;

            c.harness.render (480);
            peerDevice.run (peer, 480);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    Console c;
};

using Items = std::vector<std::pair<bool, bool>>;

TEST (LinkAppMenu, TheItemsSwitchLinkAndItsStartStopAndTheMenuTicksWhatIsOn)
{
    if (const auto reason = whyLinkMustStayOff(); reason.isNotEmpty())
        GTEST_SKIP() << "Link stays off: " << reason;

    LinkMenuConsole m;
    auto& sync = m.c.engine.linkSync;

    // Off: both items enabled, neither ticked; a load or a scan greys neither.
    EXPECT_EQ (m.linkItems(), (Items { { true, false }, { true, false } }));
    m.c.session.loading = true;
    EXPECT_EQ (m.linkItems(), (Items { { true, false }, { true, false } }));
    m.c.session.loading = false;

    struct Step
    {
        const char* what;
        int item;
        bool enabled, startStop;
    };

    const std::vector<Step> steps {
        { "Link on",                 linkEnabled,   true,  false },
        { "start/stop on",           linkStartStop, true,  true  },
        { "Link off, start/stop kept", linkEnabled, false, true  },
        { "start/stop off while off", linkStartStop, false, false },
        { "start/stop on while off", linkStartStop, false, true  },
        { "Link on again",           linkEnabled,   true,  true  },
        { "Link off again",          linkEnabled,   false, true  },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        m.apply (step.item);
        EXPECT_EQ (sync.enabled.load(), step.enabled);
        EXPECT_EQ (sync.startStopSync.load(), step.startStop);
        EXPECT_EQ (m.linkItems(), (Items { { true, step.enabled }, { true, step.startStop } }));
    }
}

TEST (LinkAppMenu, SwitchedOnFromTheMenuTheConsoleJoinsAPeerSharesPlayAndLeavesWhenSwitchedOff)
{
    if (const auto reason = whyLinkMustStayOff(); reason.isNotEmpty())
        GTEST_SKIP() << "Link stays off: " << reason;

    LinkMenuConsole m;
    auto& engine = m.c.engine;
    AudioEngine peer;
    peer.sampleRate = 48000.0;
    peer.planExchange.publish (new FunctionPlan ({}));
    peer.linkSync.setStartStopSync (true);
    peer.linkSync.setEnabled (true);

    // Switched off the console hears nobody, however long both run.
    EXPECT_FALSE (m.runWithPeerUntil (peer, [&] { return peer.linkSync.numPeers.load() > 0; }, 1.0));
    EXPECT_EQ (engine.linkSync.numPeers.load(), 0);

    m.apply (linkEnabled);
    ASSERT_TRUE (m.runWithPeerUntil (peer, [&] { return engine.linkSync.numPeers == 1 && peer.linkSync.numPeers == 1; }))
        << "the console switched on from the menu never found its peer";

    // The tempo is shared whatever start/stop does.
    peer.tempo = 97.0;
    EXPECT_TRUE (m.runWithPeerUntil (peer, [&] { return std::abs (engine.tempo.load() - 97.0) < 0.001; }))
        << engine.tempo.load();

    // Without start/stop from the menu the peer's play stays its own; with it, play crosses.
    peer.playRequested = true;
    EXPECT_FALSE (m.runWithPeerUntil (peer, [&] { return engine.transportPlaying; }, 1.0));
    peer.playRequested = false;
    ASSERT_TRUE (m.runWithPeerUntil (peer, [&] { return ! peer.transportPlaying; }));

    m.apply (linkStartStop);
    peer.playRequested = true;
    EXPECT_TRUE (m.runWithPeerUntil (peer, [&] { return engine.transportPlaying; }))
        << "play never reached the console with start/stop switched on from the menu";

    // Switched off: the peer count goes at once, the peer sees the console leave, and tempo no longer crosses.
    m.apply (linkEnabled);
    EXPECT_EQ (engine.linkSync.numPeers.load(), 0);
    EXPECT_TRUE (m.runWithPeerUntil (peer, [&] { return peer.linkSync.numPeers.load() == 0; }))
        << "the peer still counts the console";
    peer.tempo = 140.0;
    m.runWithPeerUntil (peer, [] { return false; }, 0.5);
    EXPECT_NEAR (engine.tempo.load(), 97.0, 0.001);
    EXPECT_EQ (engine.linkSync.numPeers.load(), 0);
}

} // namespace
} // namespace mornaly::test
