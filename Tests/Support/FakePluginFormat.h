#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <vector>

namespace mornaly::test
{

/** What a fake plug-in is: its buses (every one stereo), kind, editor and how its creation ends. */
struct FakePluginSpec
{
    enum class Editor
    {
        none,           // no editor of its own: the host shows the generic one
        resizable,      // resizable, with a constrainer of the limits below (or none)
        fixedSize       // not resizable
    };

    juce::String name = "Fake Effect";
    int numInputBuses = 1;
    int numOutputBuses = 1;
    juce::StringArray outputBusNames;   // when given, output bus k takes entry k (an empty entry leaves it unnamed)
    bool isInstrument = false;
    int numParameters = 1;          // each adds 40 pixels to the height of the generic editor

    Editor editor = Editor::none;
    int editorWidth = 300, editorHeight = 200;
    bool editorHasConstrainer = true;
    int minWidth = 0, minHeight = 0, maxWidth = 0x3fffffff, maxHeight = 0x3fffffff;

    bool failsToCreate = false;     // creation answers no instance, with creationError as the text
    juce::String creationError;

    bool monoBuses = false;         // every bus mono, and every layout that makes a main bus stereo is refused
    bool refusesSidechain = false;  // input bus 1 starts off, and every layout that switches it on is refused
    bool acceptsMidi = false;       // instruments accept MIDI in any case
    bool producesMidi = false;
    int latencySamples = 0;         // what the plug-in reports from its creation on
};

/*  A plug-in instance with no code behind it, for host and insert tests that need buses, editors, MIDI or a kind that
    the real test plug-ins do not have. It passes audio through unless the test gives it processing of its own, and
    records how it was prepared.
*/
class FakePluginInstance final : public juce::AudioPluginInstance
{
public:
    explicit FakePluginInstance (const FakePluginSpec& pluginSpec);
    ~FakePluginInstance() override;

    void fillInPluginDescription (juce::PluginDescription& description) const override;
    const juce::String getName() const override                     { return spec.name; }
    void prepareToPlay (double rate, int maximumBlockSize) override { preparedRates.push_back (rate); preparedBlockSize = maximumBlockSize; }
    void releaseResources() override                                { ++releaseCalls; }
    double getTailLengthSeconds() const override                    { return 0.0; }
    bool acceptsMidi() const override                               { return spec.isInstrument || spec.acceptsMidi; }
    bool producesMidi() const override                              { return spec.producesMidi; }

    using juce::AudioPluginInstance::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++processCalls;

        if (onProcess)
            onProcess (buffer, midi);
    }

    bool hasEditor() const override                                 { return spec.editor != FakePluginSpec::Editor::none; }
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override                                   { return 1; }
    int getCurrentProgram() override                                { return 0; }
    void setCurrentProgram (int) override                           {}
    const juce::String getProgramName (int) override                { return {}; }
    void changeProgramName (int, const juce::String&) override      {}
    void getStateInformation (juce::MemoryBlock&) override          {}
    void setStateInformation (const void*, int) override            {}
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    const FakePluginSpec spec;
    std::vector<double> preparedRates;      // message thread
    int preparedBlockSize = 0;
    int releaseCalls = 0;

    /** The plug-in's processing, when the test gives it some (audio thread). */
    std::function<void (juce::AudioBuffer<float>&, juce::MidiBuffer&)> onProcess;
    int processCalls = 0;

    /** Fake instances that exist right now, in every thread. */
    static inline std::atomic<int> liveInstances { 0 };

private:
    static BusesProperties makeBuses (const FakePluginSpec& spec);
};

/*  A format that scans nothing and finds nothing by itself: the parts of JUCE's interface that the test formats
    answer alike. Each names itself and says what its files hold and how its plug-ins are made.
*/
class InertPluginFormat : public juce::AudioPluginFormat
{
public:
    juce::String getNameOfPluginFromIdentifier (const juce::String& identifier) override { return identifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override                 { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override                  { return true; }
    bool canScanForPlugins() const override                                              { return false; }
    bool isTrivialToScan() const override                                                { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                          { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
};

/*  A plug-in format ("Fake") whose plug-ins are FakePluginSpecs added by the test. Requests are answered as the test
    chooses: at once (still after the format manager's own posted message), only when the test delivers them, or from
    another thread, as out-of-process formats do.
*/
class FakePluginFormat final : public InertPluginFormat
{
public:
    static constexpr const char* formatName = "Fake";

    enum class Delivery
    {
        immediately,
        whenDelivered,
        fromOtherThread     // on a thread of its own when delivered
    };

    /** Registers a plug-in and returns the description that creates it. */
    juce::PluginDescription add (const FakePluginSpec& spec);

    /** Answers every request held so far, in the order they came. */
    void deliverPending();

    /** Answers one held request, by its place among those held. */
    void deliver (int index);

    int pendingCount() const noexcept   { return (int) pending.size(); }

    Delivery delivery = Delivery::immediately;

    /** When set, each plug-in added is listed here too, as a scan that found it installed would list it. */
    juce::KnownPluginList* listedIn = nullptr;

    juce::String getName() const override                                           { return formatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;

private:
    struct Request
    {
        juce::String identifier;
        PluginCreationCallback callback;
    };

    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback) override;
    void answer (Request request);

    std::vector<FakePluginSpec> specs;
    std::vector<Request> pending;
};

} // namespace mornaly::test
