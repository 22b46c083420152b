/*
 * Checks a mixer channel strip from both ends: a test changes the mixer, the plug-in host or the
 * published levels and reads what the strip shows, or it works the strip's buttons and name editor
 * and reads what reached the mixer and the rendered audio. The fixture owns the whole console, and
 * strips are built over ids of channels that the mixer already holds. Values written straight into
 * a channel reach an existing strip through refresh() or refreshMeters(), so the tests call these
 * before they look. Drawing is checked on painted images, and in the last test on a real display,
 * where the repainted area is measured as well.
 */
#include <gtest/gtest.h>

#include "AudioEngine/GainLaw.h"
#include "AudioEngine/MidiLearn.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/AudioThreadProbe.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/TestDisplay.h"
#include "UI/ChannelStrip.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"
#include "XInput.h"

namespace mornaly::test
{
namespace
{

using juce::ModifierKeys;

// The arrows lie outside ASCII, so they go through fromUTF8, as a juce::String made from a plain
// char pointer expects ASCII. The left one stands before the channel that MIDI comes from, the
// right one before the channel that the output goes to.
const auto leftArrow = juce::String::fromUTF8 ("\xe2\x86\x90");
const auto rightArrow = juce::String::fromUTF8 ("\xe2\x86\x92");

/*  A console with the plug-in host, MIDI learn and a fake plug-in format whose plug-ins arrive at once, and strips
    for its channels. Strips are 138 pixels wide, as the main component makes them.
*/
struct ChannelStripTest : public ::testing::Test
{
    // The format is registered before the host is made, so the host starts with a manager that
    // already has it. The host is created here and not in its declaration, which lets the body
    // finish setting up the manager first.
    ChannelStripTest()
    {
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (harness.engine, harness.mixer, manager);
    }

    // Strips are built on *host, so they go before it. The host in turn is built on the engine,
    // the mixer and the manager, which are members and still alive while this body runs.
    ~ChannelStripTest() override
    {
        strips.clear();
        host.reset();
    }

    // The returned reference stays good while more strips are made: when the vector grows it moves
    // the unique_ptrs, not the strips they own. Setting the size here lays the strip out before a
    // test reads any bounds.
    ChannelStrip& makeStrip (ChannelId id, int height = 600)
    {
        strips.push_back (std::make_unique<ChannelStrip> (harness.engine, harness.mixer, manager, *host, learn, id));
        strips.back()->setSize (138, height);
        return *strips.back();
    }

    // The result of findChannel is dereferenced unchecked, so the id must belong to a channel
    // still in the mixer. A test that removes a channel has to take what it needs from it
    // beforehand.
    Mixer::Channel& channel (ChannelId id) { return *harness.mixer.findChannel (id); }
    Mixer& mixer() { return harness.mixer; }

    // Insertion reports through a callback, so messages are pumped until it has run and the call
    // looks synchronous to the tests. The callback writes to locals of this function. Position -1
    // puts the plug-in at the end of the chain: of two inserts in a row, the second is listed
    // second.
    SlotId insert (ChannelId id, const FakePluginSpec& spec)
    {
        bool done = false;
        SlotId slot;
        host->insertPlugin (id, fake->add (spec), -1, [&] (SlotId s, const juce::String&) { done = true; slot = s; });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return done; }));
        return slot;
    }

    // The mouse handlers are called directly, so no window, hit test or real pointer is needed.
    // The modifiers belong to the press, and the release comes with no button held. The point (5,
    // 5) lies inside even the smallest button clicked here, which is 36 by 26.
    static void click (PillButton& button, int mods = ModifierKeys::leftButtonModifier)
    {
        const juce::Point<float> at (5.0f, 5.0f);
        button.mouseDown (mouseEventAt (button, at, ModifierKeys (mods)));
        button.mouseUp (mouseEventAt (button, at, ModifierKeys()));
    }

    // Declaration order matters: learn is initialised from harness.engine and harness.mixer, so
    // harness must stand above it. Members are destroyed in reverse, which makes the harness the
    // last to go.
    MixerHarness harness;
    PluginManager manager;
    // A plain pointer to the format handed to the manager, kept so that insert() can add plug-in
    // specs to it. The fixture does not delete it.
    FakePluginFormat* fake = nullptr;
    std::unique_ptr<PluginHost> host;
    MidiLearn learn { harness.engine, harness.mixer };
    std::vector<std::unique_ptr<ChannelStrip>> strips;
};

//======================================================================================================================
TEST_F (ChannelStripTest, InputTextsOfEveryKindOfSource)
{
    // Both channels get default names by their order, and the expected texts below contain the
    // second one's. The assertion stops the test early if that naming changes, instead of letting
    // several cases fail for a reason that is hard to see.
    const auto source = mixer().addChannel (ChannelKind::Input);
    const auto a = mixer().addChannel (ChannelKind::Input);
    ASSERT_EQ (channel (a).name, "CHAN 2");

    struct Case { const char* what; InputSource input; MidiInputConfig midi; juce::String expected; };

    // Hardware inputs are stored from 0 and shown from 1: a stereo source at 0 reads "In 1-2", a
    // mono one at 4 reads "In 5". MIDI channel 0 means all channels and adds no number, while 3
    // reads "MIDI 3". A MIDI source channel is shown even when the flag before it is false, and an
    // id the mixer does not know, such as 99, becomes "?".
    const Case cases[] = {
        { "stereo hardware",             { InputSource::hardware, 0, true },  {},                       "In 1-2" },
        { "mono hardware",               { InputSource::hardware, 4, false }, {},                       "In 5" },
        { "loopback",                    { InputSource::loopback, 0, true },  {},                       "Loopback" },
        { "nothing",                     { InputSource::none, 0, true },      {},                       "Fara intrare" },
        { "MIDI on all channels alone",  { InputSource::none, 0, true },      { true, 0, {} },          "MIDI" },
        { "MIDI from a channel, off",    { InputSource::none, 0, true },      { false, 0, a },          "MIDI " + leftArrow + " CHAN 2" },
        { "audio and MIDI from a channel", { InputSource::hardware, 0, true }, { true, 3, a },          "In 1-2 + MIDI 3 " + leftArrow + " CHAN 2" },
        { "MIDI from a channel that is gone", { InputSource::hardware, 2, false }, { true, 16, ChannelId (99) }, "In 3 + MIDI 16 " + leftArrow + " ?" },
    };

    auto& strip = makeStrip (source);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The fields are assigned directly and not through setInput, so the text is first checked
        // on the static function alone and then on the button, which takes it over in refresh().
        channel (source).input = c.input;
        channel (source).midi = c.midi;
        EXPECT_EQ (ChannelStrip::inputText (mixer(), channel (source)), c.expected);

        strip.refresh();
        EXPECT_EQ (strip.inputButton.getButtonText(), c.expected);
    }
}

TEST_F (ChannelStripTest, OutputTextsOfEveryKindOfDestination)
{
    const auto bus = mixer().addChannel (ChannelKind::Bus);
    const auto a = mixer().addChannel (ChannelKind::Input);

    struct Case { const char* what; OutputDestination output; juce::String expected; };

    // The order of the last two rows matters. Type 7 matches no known destination and leaves the
    // button as it was, so its expected text is the one the "nowhere" row has just set. For
    // hardware, the stored first output 2 gives "Out 3-4".
    const Case cases[] = {
        { "hardware pair",        { OutputDestination::hardware, 2, {} },        "Out 3-4" },
        { "a bus",                { OutputDestination::toChannel, 0, bus },      rightArrow + " BUS 1" },
        { "a channel that is gone", { OutputDestination::toChannel, 0, ChannelId (42) }, rightArrow + " ?" },
        { "nowhere",              { OutputDestination::none, 0, {} },            "Fara iesire" },
        { "an unknown type keeps the text", { 7, 0, {} },                        "Fara iesire" },
    };

    auto& strip = makeStrip (a);
    // A new input channel goes to the master without any setOutput call, and the strip shows that
    // as soon as it is built.
    EXPECT_EQ (strip.outputButton.getButtonText(), rightArrow + " MASTER");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        channel (a).output = c.output;
        strip.refresh();
        EXPECT_EQ (strip.outputButton.getButtonText(), c.expected);
    }
}

//======================================================================================================================
TEST_F (ChannelStripTest, StripsOfEachKindShowTheirControlsAndAreKeptAsScreenshots)
{
    const auto input = mixer().addChannel (ChannelKind::Input);
    const auto bus = mixer().addChannel (ChannelKind::Bus);
    const auto group = mixer().addChannel (ChannelKind::Group);
    const auto master = mixer().masterId;

    mixer().setInput (input, { InputSource::hardware, 0, true });
    mixer().setOutput (bus, { OutputDestination::toChannel, 0, group });
    insert (input, { "Compresor" });
    FakePluginSpec bypassed;
    bypassed.name = "Reverb";
    host->findSlot (insert (bus, bypassed))->insert->bypassed = true;

    // The levels and flags are written directly into the state shared with the audio side, before
    // any strip exists, so each strip has to pick them up when it is built.
    channel (input).rt->meterL = 0.5f;
    channel (input).rt->meterR = 0.25f;
    channel (input).rt->gain = 0.5f;
    channel (input).rt->mute = true;
    channel (bus).rt->solo = true;
    // Setting the solo flag by hand does not work out who is silenced by it. This call does, and
    // the mutedBySolo flags that the drawing checks read below depend on it.
    mixer().updateSoloState();
    channel (group).rt->recordArm = true;
    channel (master).rt->meterL = 1.2f;
    channel (master).rt->meterR = 0.9f;
    channel (master).rt->clip = true;

    // What differs between the kinds: the colour of the bar at the top, whether the input and solo
    // buttons are visible, and whether the name can be edited.
    struct Case { ChannelId id; const char* name; juce::Colour bar; bool hasInput, hasSolo, editable; };

    const Case cases[] = {
        { input,  "input",  theme::accent,             true,  true,  true },
        { bus,    "bus",    theme::amber,              false, true,  true },
        { group,  "group",  juce::Colour (0xff8f7be8), false, true,  true },
        { master, "master", theme::text,               false, false, false },
    };

    // The row only lines the strips up for a joint picture, 4 * 138 = 552 pixels wide. The fixture
    // still owns them.
    juce::Component row;
    row.setSize (4 * 138, 600);

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        auto& strip = makeStrip (c.id);
        strip.setTopLeftPosition ((int) i * 138, 0);
        row.addAndMakeVisible (strip);

        EXPECT_EQ (strip.nameLabel.getText(), channel (c.id).name);
        EXPECT_EQ (strip.inputButton.isVisible(), c.hasInput);
        EXPECT_EQ (strip.soloButton.isVisible(), c.hasSolo);
        EXPECT_EQ (strip.nameLabel.isEditableOnDoubleClick(), c.editable);
        EXPECT_FALSE (strip.nameLabel.isEditableOnSingleClick());
        EXPECT_EQ (strip.nameLabel.getTooltip(), c.editable ? "Dublu clic pentru redenumire" : "");
        EXPECT_EQ (strip.muteButton.getToggleState(), channel (c.id).rt->mute.load());
        EXPECT_EQ (strip.soloButton.getToggleState(), channel (c.id).rt->solo.load());
        EXPECT_EQ (strip.armButton.getToggleState(), channel (c.id).rt->recordArm.load());

        // Layout: the header, then (for inputs) the input row, the slots and "+ Insert"; the lower block from the
        // bottom. The M/S/R row keeps the solo button's place on the master too.
        EXPECT_EQ (strip.menuButton.getBounds(), juce::Rectangle<int> (102, 14, 26, 24));
        EXPECT_EQ (strip.nameLabel.getBounds(), juce::Rectangle<int> (10, 14, 90, 24));
        EXPECT_EQ (strip.outputButton.getBounds(), juce::Rectangle<int> (10, 568, 118, 24));
        EXPECT_EQ (strip.muteButton.getBounds(), juce::Rectangle<int> (10, 536, 36, 26));
        EXPECT_EQ (strip.soloButton.getBounds(), juce::Rectangle<int> (50, 536, 36, 26));
        EXPECT_EQ (strip.armButton.getBounds(), juce::Rectangle<int> (90, 536, 36, 26));
        EXPECT_EQ (strip.fader.getBottom(), 530);

        // The header takes 43 pixels, the input row 28 more and each slot 25. The input strip with
        // its one plug-in therefore has "+ Insert" at 43 + 28 + 25 = 96, the bus at 43 + 25 = 68
        // and the group, with no plug-ins, at 43.
        const auto slotsTop = c.hasInput ? 43 + 28 : 43;
        const auto numSlots = (int) strip.slotButtons.size();
        EXPECT_EQ (strip.insertButton.getY(), slotsTop + 25 * numSlots);
        EXPECT_EQ (strip.fader.getY(), strip.insertButton.getBottom() + 8);

        const auto image = paintOnBlack (strip);
        // A strip muted by another's solo has the background colour laid over it at alpha 0x59,
        // about 35 percent. The bar's expected colour is blended the same way, and compared with a
        // tolerance because blending rounds.
        const auto dimmed = channel (c.id).rt->mutedBySolo.load();
        EXPECT_TRUE (coloursNear (image.getPixelAt (60, 5), dimmed ? c.bar.overlaidWith (theme::background.withAlpha ((juce::uint8) 0x59))
                                                                   : c.bar)) << "kind bar";
        EXPECT_TRUE (keepScreenshot (strip.createComponentSnapshot (strip.getLocalBounds()), juce::String ("strip-") + c.name));
    }

    EXPECT_TRUE (keepScreenshot (row.createComponentSnapshot (row.getLocalBounds()), "strips-input-bus-group-master"));
    row.removeAllChildren();

    // The input is muted by the bus's solo and drawn dimmed; the bus's own panel is not.
    const auto inputImage = paintOnBlack (*strips[0]);
    const auto busImage = paintOnBlack (*strips[1]);
    // The point (6, 300) is left of the controls, which start at x = 10, so it shows bare panel.
    // Without dimming nothing is blended, and the bus can be compared exactly.
    EXPECT_TRUE (coloursNear (inputImage.getPixelAt (6, 300), theme::panel.overlaidWith (theme::background.withAlpha ((juce::uint8) 0x59))));
    EXPECT_EQ (busImage.getPixelAt (6, 300), theme::panel);
}

TEST_F (ChannelStripTest, SlotButtonsListThePluginsInChainOrder)
{
    const auto a = mixer().addChannel (ChannelKind::Input);
    const auto sidechainSource = mixer().addChannel (ChannelKind::Bus);
    const auto first = insert (a, { "Egalizator" });
    const auto second = insert (a, { "Gate" });
    // The flag is set before the strip is built, so the new strip must read it for its slot
    // button. Set later, it would need a refresh() to show.
    host->findSlot (second)->insert->bypassed = true;
    auto& strip = makeStrip (a);

    ASSERT_EQ (strip.slotButtons.size(), 2u);
    // These references last only until the next refresh(), which replaces the slot buttons, so the
    // checks after the removal go through strip.slotButtons again.
    auto& one = *strip.slotButtons[0];
    auto& two = *strip.slotButtons[1];
    EXPECT_EQ (one.getButtonText(), "Egalizator");
    EXPECT_EQ (two.getButtonText(), "Gate");
    EXPECT_FALSE (one.dim);
    EXPECT_TRUE (two.dim);
    EXPECT_EQ (one.offColour, juce::Colour (0xff5c5f67));
    EXPECT_EQ (one.fontSize, 12.0f);
    EXPECT_EQ (one.justification, juce::Justification (juce::Justification::centredLeft));
    EXPECT_EQ (one.getTooltip(), "Egalizator  [Fake]. Clic: fereastra. Clic dreapta: optiuni.");
    EXPECT_EQ (two.getTooltip(), "Gate  [Fake], bypass. Clic: fereastra. Clic dreapta: optiuni.");

    // slotTooltip works from a SlotInfo filled in by hand, so latency and side-chain can be tested
    // without a plug-in that has them. The parts come in a fixed order, latency, bypass,
    // side-chain, and one that does not apply is left out: a latency of 0 is not mentioned.
    PluginHost::SlotInfo info;
    info.name = "Comp";
    info.format = "VST3";
    info.latencySamples = 64;
    info.bypassed = true;
    info.sidechainSource = sidechainSource;
    EXPECT_EQ (ChannelStrip::slotTooltip (mixer(), info),
               "Comp  [VST3], latenta 64 esantioane, bypass, sidechain de la BUS 1. Clic: fereastra. Clic dreapta: optiuni.");
    info.sidechainSource = ChannelId (77);
    info.latencySamples = 0;
    info.bypassed = false;
    EXPECT_EQ (ChannelStrip::slotTooltip (mixer(), info), "Comp  [VST3], sidechain de la ?. Clic: fereastra. Clic dreapta: optiuni.");

    // A refresh rebuilds the list from the host.
    host->removePlugin (first);
    strip.refresh();
    ASSERT_EQ (strip.slotButtons.size(), 1u);
    EXPECT_EQ (strip.slotButtons[0]->getButtonText(), "Gate");
}

//======================================================================================================================
/*  The input channel plays a constant 0.5 on both sides into the master, which goes to the hardware outputs; every
    block the test renders shows what the audio thread made of the strip's buttons.
*/
TEST_F (ChannelStripTest, MuteSoloAndArmWriteTheStateTheRenderPlanReads)
{
    const auto a = mixer().addChannel (ChannelKind::Input);
    const auto b = mixer().addChannel (ChannelKind::Input);
    mixer().setInput (a, { InputSource::hardware, 0, false });
    mixer().setInput (b, { InputSource::hardware, 1, false });

    // The two inputs get different levels, so the sum tells which channels are heard: 0.25 + 0.125
    // = 0.375 for both, 0.125 for b alone, 0 for neither. These values add exactly in binary.
    std::fill (harness.device.inputs[0].begin(), harness.device.inputs[0].end(), 0.25f);
    std::fill (harness.device.inputs[1].begin(), harness.device.inputs[1].end(), 0.125f);

    // The first block takes up the ramp after a change. The second is rendered at the settled
    // gain, and its last sample, index 63 of 64, is the one returned.
    const auto renderedLevel = [this]
    {
        harness.render (64);     // a change ramps over one block
        harness.render (64);
        return harness.device.outputs[0][63];
    };

    auto& stripA = makeStrip (a);
    auto& stripB = makeStrip (b);
    auto& master = makeStrip (mixer().masterId);
    EXPECT_FLOAT_EQ (renderedLevel(), 0.375f);

    click (stripA.muteButton);
    EXPECT_TRUE (channel (a).rt->mute);
    EXPECT_TRUE (stripA.muteButton.getToggleState());
    EXPECT_FLOAT_EQ (renderedLevel(), 0.125f);

    click (stripA.muteButton);
    EXPECT_FALSE (stripA.muteButton.getToggleState());
    EXPECT_FLOAT_EQ (renderedLevel(), 0.375f);

    click (stripB.soloButton);
    EXPECT_TRUE (channel (b).rt->solo);
    // Solo on b silences a through a separate flag, not through a's own mute. That is why taking
    // the solo off brings a back without restoring anything.
    EXPECT_TRUE (channel (a).rt->mutedBySolo);
    EXPECT_TRUE (stripB.soloButton.getToggleState());
    EXPECT_FLOAT_EQ (renderedLevel(), 0.125f);

    click (stripB.soloButton);
    EXPECT_FALSE (channel (a).rt->mutedBySolo);
    EXPECT_FLOAT_EQ (renderedLevel(), 0.375f);

    click (stripA.armButton);
    EXPECT_TRUE (channel (a).rt->recordArm);
    EXPECT_TRUE (stripA.armButton.getToggleState());

    // The master: mute silences everything; its hidden solo does nothing even when its click runs.
    master.soloButton.onClick();
    EXPECT_FALSE (channel (mixer().masterId).rt->solo);
    click (master.muteButton);
    EXPECT_FLOAT_EQ (renderedLevel(), 0.0f);

    // A popup click on the buttons opens MIDI learn instead of toggling.
    click (stripB.muteButton, ModifierKeys::rightButtonModifier);
    click (stripB.soloButton, ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier);
    EXPECT_FALSE (channel (b).rt->mute);
    EXPECT_FALSE (channel (b).rt->solo);
}

TEST_F (ChannelStripTest, RenamingTrimsTheTextAndABlankNameKeepsTheOldOne)
{
    const auto a = mixer().addChannel (ChannelKind::Input);
    auto& strip = makeStrip (a);
    int changes = 0;
    // Two counters tell what a rename sets off: onChanged must run once for a real change and not
    // at all for a blank name, and no new render plan may be published, since a name does not
    // affect the audio.
    mixer().onChanged = [&] { ++changes; };
    const auto plans = harness.plansPublished;

    // Goes the way a user would: open the editor, replace its text without sending a change
    // message, then close it. hideEditor (false) keeps the typed text, where true would discard
    // it.
    const auto rename = [&] (const juce::String& text)
    {
        strip.nameLabel.showEditor();
        ASSERT_NE (strip.nameLabel.getCurrentTextEditor(), nullptr);
        strip.nameLabel.getCurrentTextEditor()->setText (text, false);
        strip.nameLabel.hideEditor (false);
    };

    rename ("  Voce  ");
    EXPECT_EQ (channel (a).name, "Voce");
    EXPECT_EQ (strip.nameLabel.getText(), "Voce");
    EXPECT_EQ (changes, 1);

    // Trimming leaves nothing here, so the channel keeps "Voce" and the label must drop the typed
    // blanks and show the old name again.
    rename ("   ");
    EXPECT_EQ (channel (a).name, "Voce");
    EXPECT_EQ (strip.nameLabel.getText(), "Voce");
    EXPECT_EQ (changes, 1);
    EXPECT_EQ (harness.plansPublished, plans);

    // A refresh never overwrites a rename in progress.
    strip.nameLabel.showEditor();
    strip.nameLabel.getCurrentTextEditor()->setText ("Chit", false);
    // The name is changed under the open editor. refresh() must leave the typed text alone, and
    // closing the editor then commits "Chit" over "Altceva".
    channel (a).name = "Altceva";
    strip.refresh();
    EXPECT_EQ (strip.nameLabel.getCurrentTextEditor()->getText(), "Chit");
    strip.nameLabel.hideEditor (false);
    EXPECT_EQ (channel (a).name, "Chit");
}

TEST_F (ChannelStripTest, AStripWhoseChannelIsGoneKeepsItsTextsAndDoesNothing)
{
    const auto a = mixer().addChannel (ChannelKind::Input);
    mixer().setInput (a, { InputSource::hardware, 0, true });
    auto& strip = makeStrip (a);
    // Taken before the removal, because channel (a) cannot be called afterwards. It lets the test
    // see that the clicks below did not write to the state of the removed channel.
    const auto state = channel (a).rt;
    mixer().removeChannel (a);

    strip.refresh();
    click (strip.muteButton);
    click (strip.soloButton);
    click (strip.armButton);
    strip.refreshMeters();

    EXPECT_EQ (strip.nameLabel.getText(), "CHAN 1");
    EXPECT_EQ (strip.inputButton.getButtonText(), "In 1-2");
    EXPECT_FALSE (state->mute || state->solo || state->recordArm);
    EXPECT_FALSE (strip.muteButton.getToggleState());

    // Only the panel: no kind bar.
    const auto image = paintOnBlack (strip);
    // The same point shows the kind bar on a strip whose channel exists.
    EXPECT_EQ (image.getPixelAt (60, 5), theme::panel);
}

TEST_F (ChannelStripTest, RefreshMetersRepaintsOnlyWhatMovedAndAllocatesNothing)
{
    const auto a = mixer().addChannel (ChannelKind::Input);
    insert (a, { "Unu" });
    insert (a, { "Doi" });
    auto& strip = makeStrip (a);
    auto& rt = *channel (a).rt;

    rt.meterL = 0.5f;
    strip.refreshMeters();
    // The last values are what the fader took over on its latest refresh. The gain starts at 1,
    // which is 0 dB.
    EXPECT_EQ (strip.fader.lastMeterL, 0.5f);
    EXPECT_EQ (strip.fader.lastGainDb, 0.0f);

    // Below the thresholds nothing is taken over; above them only what moved is, as the meters are drawn from these
    // values and each is repainted only where it moved.
    rt.meterL = 0.500001f;
    rt.gain = gainLaw::gainFromDb (0.005f);
    strip.refreshMeters();
    EXPECT_EQ (strip.fader.lastMeterL, 0.5f);
    EXPECT_EQ (strip.fader.lastGainDb, 0.0f);

    // The small differences in level and gain are still pending here. A lit clip lamp must not
    // carry them along, since each value is judged by itself.
    rt.clip = true;
    strip.refreshMeters();
    EXPECT_TRUE (strip.fader.lastClip);
    EXPECT_EQ (strip.fader.lastMeterL, 0.5f);
    EXPECT_EQ (strip.fader.lastGainDb, 0.0f);

    AudioThreadProbe::reset();
    {
        const AudioThreadProbe::Scope scope;

        // The periods 7, 5, 3, 4 and 9 first repeat together after 1260 steps, so the 300 passes
        // are all different combinations. They include a gain of exactly 0, which has no finite
        // value in decibels. The counts are read after the scope has closed, so the test's own
        // checks are not measured.
        for (int i = 0; i < 300; ++i)
        {
            rt.meterL = (float) (i % 7) * 0.1f;
            rt.meterR = (float) (i % 5) * 0.1f;
            rt.mute = (i % 3) == 0;
            rt.recordArm = (i % 4) == 0;
            rt.gain = (float) (i % 9) * 0.2f;
            strip.refreshMeters();
        }
    }

    EXPECT_EQ (AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (AudioThreadProbe::frees(), 0);
}

TEST_F (ChannelStripTest, OnScreenMetersThatMovedRepaintOnlyTheRowsTheyMovedOverAndTheScreenMatchesAFullPaint)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const auto a = mixer().addChannel (ChannelKind::Input);
    auto& strip = makeStrip (a);
    auto& rt = *channel (a).rt;
    strip.setTopLeftPosition (40, 40);
    strip.addToDesktop (juce::ComponentPeer::windowIsTemporary);   // no window manager moving or exposing it
    strip.setVisible (true);
    juce::Desktop::setMousePosition ({ 1599, 999 });   // away from the strip: no hover

    PaintWatch watch (strip, strip.getLocalBounds());
    // The window's first paint is waited for and then left to settle. Paints from opening the
    // window would otherwise be counted for the first step.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return watch.paints > 0; }));
    ASSERT_TRUE (watch.waitUntilQuiet());

    const auto faderArea = strip.fader.getBounds();
    // The fader gives its meter area in its own coordinates. Adding the fader's position moves it
    // into the strip's, in which the watch reports what was painted.
    const auto meterArea = strip.fader.meterArea() + faderArea.getPosition();

    // What the screen shows of the fader against the fader painted whole. Edges drawn into images of different origins
    // may differ by a step of rounding.
    const auto screenMatchesAFullPaint = [&] (const juce::String& name)
    {
        const auto file = screensFolder().getChildFile (name + ".png");

        if (! grabScreen (screensFolder(), name))
            return ::testing::AssertionFailure() << "no screenshot";

        // The screenshot covers the screen and the snapshot only the strip, so screen pixels are
        // read at the strip's screen position plus the same x and y. Pixels outside the fader are
        // not compared.
        const auto screen = juce::ImageFileFormat::loadFrom (file);
        const auto painted = strip.createComponentSnapshot (strip.getLocalBounds());
        const auto origin = strip.getScreenPosition();
        juce::RectangleList<int> differing;

        for (int y = faderArea.getY(); y < faderArea.getBottom(); ++y)
            for (int x = faderArea.getX(); x < faderArea.getRight(); ++x)
                if (! coloursNear (screen.getPixelAt (origin.x + x, origin.y + y), painted.getPixelAt (x, y), 2))
                    differing.add ({ x, y, 1, 1 });

        if (differing.isEmpty())
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << differing.getNumRectangles() << " rows of pixels in "
                                             << differing.getBounds().toString() << " differ from a full paint";
    };

    enum class Repaint { nothing, someMeterRows, wholeFader };

    // What the audio thread publishes for the channel; each step sets all of it.
    struct Levels
    {
        float meterL = 0.0f, meterR = 0.0f;
        bool clip = false;
        float gain = 1.0f;
    };

    struct Step
    {
        const char* what;
        Levels levels;
        Repaint repainted;
        // Limits the height of the repainted area. 0 means that no limit is checked.
        int atMostRows = 0;
    };

    // Each step is judged against the levels of the one before, so the order is part of the test.
    // Falling from 0.5 to 0.45 may touch at most 20 rows and lighting the lamps at most 6, while
    // going from 1.5 to 1.500001 repaints nothing.
    const std::vector<Step> steps {
        { "nothing moved",               { 0.0f,    0.0f,      false, 1.0f }, Repaint::nothing },
        { "a meter rose from silence",   { 0.5f,    0.0f,      false, 1.0f }, Repaint::someMeterRows },
        { "the meters stayed",           { 0.5f,    0.0f,      false, 1.0f }, Repaint::nothing },
        { "a meter fell a little",       { 0.45f,   0.0f,      false, 1.0f }, Repaint::someMeterRows, 20 },
        { "the other rose past 0 dB",    { 0.45f,   1.5f,      false, 1.0f }, Repaint::someMeterRows },
        { "a move below 2e-6",           { 0.45f,   1.500001f, false, 1.0f }, Repaint::nothing },
        { "both fell to silence",        { 0.0f,    0.0f,      false, 1.0f }, Repaint::someMeterRows },
        { "a meter just above silence",  { 0.0001f, 0.0f,      false, 1.0f }, Repaint::someMeterRows },
        { "the clip lamps lit",          { 0.0001f, 0.0f,      true,  1.0f }, Repaint::someMeterRows, 6 },
        { "the gain moved",              { 0.0001f, 0.0f,      true,  0.5f }, Repaint::wholeFader },
        { "nothing moved again",         { 0.0001f, 0.0f,      true,  0.5f }, Repaint::nothing },
    };

    const auto publish = [&] (const Levels& l)
    {
        rt.meterL = l.meterL;
        rt.meterR = l.meterR;
        rt.clip = l.clip;
        rt.gain = l.gain;
        strip.refreshMeters();
    };

    Levels before;
    int index = 0;

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        juce::Rectangle<int> covered;

        // Something else may expose the whole window meanwhile (the X server, on a loaded machine, late): that attempt
        // proves nothing, and the step is made again from the levels before it.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (attempt > 0)
            {
                publish (before);
                ASSERT_TRUE (watch.waitUntilQuiet());
            }

            // The reset comes after the window has gone quiet and just before the new levels are
            // published, so what is recorded belongs to this step.
            watch.reset();
            publish (step.levels);

            // When nothing should be painted there is no event to wait for, so the test waits a
            // fixed time and a stray paint has the chance to show up. Otherwise it waits for the
            // first paint and then a little longer, to collect any that follow.
            if (step.repainted == Repaint::nothing)
                pumpMessagesFor (150);
            else if (pumpMessagesUntil ([&] { return watch.paints > 0; }, 2000))
                pumpMessagesFor (150);

            covered = watch.covered.getBounds();

            // No step is expected to repaint the whole strip, so that area means an exposure from
            // outside and leads to another attempt. If the third attempt ends the same way, the
            // checks below fail.
            if (covered != strip.getLocalBounds())
                break;
        }

        before = step.levels;

        if (step.repainted == Repaint::nothing)
        {
            EXPECT_TRUE (covered.isEmpty()) << covered.toString();
            continue;
        }

        if (step.repainted == Repaint::wholeFader)
        {
            EXPECT_EQ (covered.toString(), faderArea.toString());
        }
        else
        {
            // The area is the box around everything painted, so two small repaints far apart count
            // with the gap between them and can exceed the row limit.
            EXPECT_FALSE (covered.isEmpty());
            EXPECT_TRUE (meterArea.contains (covered)) << covered.toString() << " beyond " << meterArea.toString();

            if (step.atMostRows > 0)
            {
                EXPECT_LE (covered.getHeight(), step.atMostRows) << covered.toString();
            }
        }

        // The index advances only for steps that repaint, so the seven pictures are numbered 1 to
        // 7 without gaps. The comparison catches rows that should have been repainted but still
        // show the old level.
        EXPECT_TRUE (screenMatchesAFullPaint ("strip-meters-step-" + juce::String (++index)));
    }
}

} // namespace
} // namespace mornaly::test
