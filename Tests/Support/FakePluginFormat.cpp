/*
 * Builds plug-ins from specs instead of binaries and answers creation requests for them. add()
 * stores a spec and returns its description, whose identifier is the key by which a later request
 * finds the spec again. A request is answered at once or held in a queue until deliver() takes it
 * out, and both ways end in answer(), which calls the requester back exactly once with an instance
 * or an error text. Each instance takes its buses, parameters, latency and editor from its own
 * copy of the spec.
 */
#include "FakePluginFormat.h"

#include <thread>

namespace mornaly::test
{

namespace
{
    // Put before the plug-in name to form its identifier, so "Fake Effect" becomes "fake:Fake
    // Effect". The description, the file check and the lookup in answer() all have to use the same
    // form.
    constexpr const char* identifierPrefix = "fake:";

    /** A plain parameter from 0 to 1. */
    class FakeParameter final : public juce::AudioPluginInstance::HostedParameter
    {
    public:
        explicit FakeParameter (int index) : number (index) {}

        // IDs count from 0 and names from 1: index 0 has the ID "p0" and the name "Parameter 1".
        juce::String getParameterID() const override                    { return "p" + juce::String (number); }
        float getValue() const override                                 { return value; }
        void setValue (float newValue) override                         { value = newValue; }
        float getDefaultValue() const override                          { return 0.5f; }
        juce::String getName (int) const override                       { return "Parameter " + juce::String (number + 1); }
        juce::String getLabel() const override                          { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    private:
        const int number;
        float value = 0.5f;
    };

    /** An editor of the size and resize behaviour its FakePluginSpec asks for. */
    class FakeEditor final : public juce::AudioProcessorEditor
    {
    public:
        FakeEditor (juce::AudioProcessor& processor, const FakePluginSpec& spec) : juce::AudioProcessorEditor (processor)
        {
            setSize (spec.editorWidth, spec.editorHeight);

            if (spec.editor != FakePluginSpec::Editor::resizable)
                return;

            setResizable (true, false);

            if (spec.editorHasConstrainer)
                setResizeLimits (spec.minWidth, spec.minHeight, spec.maxWidth, spec.maxHeight);
            else
                setConstrainer (nullptr);
        }

        // As the plug-in formats' own editors do, so that the plug-in knows its active editor is gone.
        ~FakeEditor() override { processor.editorBeingDeleted (this); }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }
    };
}

//======================================================================================================================
juce::AudioProcessor::BusesProperties FakePluginInstance::makeBuses (const FakePluginSpec& spec)
{
    BusesProperties buses;
    const auto layout = spec.monoBuses ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();

    for (int bus = 0; bus < spec.numInputBuses; ++bus)
        buses.addBus (true, bus == 0 ? "Input" : "Sidechain", layout, bus != 1 || ! spec.refusesSidechain);

    for (int bus = 0; bus < spec.numOutputBuses; ++bus)
        buses.addBus (false,
                      bus < spec.outputBusNames.size() ? spec.outputBusNames[bus]
                                                       : bus == 0 ? "Output" : "Aux " + juce::String (bus),
                      layout, true);

    return buses;
}

bool FakePluginInstance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    // The size is checked first because a layout may have no second input bus; one that is present
    // but disabled is accepted.
    if (spec.refusesSidechain && layout.inputBuses.size() > 1 && ! layout.inputBuses[1].isDisabled())
        return false;

    const auto stereo = juce::AudioChannelSet::stereo();
    // Only the main buses are compared, and only with stereo, so a mono plug-in still accepts a
    // disabled main bus or a stereo auxiliary output.
    return ! (spec.monoBuses && (layout.getMainInputChannelSet() == stereo || layout.getMainOutputChannelSet() == stereo));
}

FakePluginInstance::FakePluginInstance (const FakePluginSpec& pluginSpec)
    : juce::AudioPluginInstance (makeBuses (pluginSpec)), spec (pluginSpec)
{
    for (int i = 0; i < spec.numParameters; ++i)
        addHostedParameter (std::make_unique<FakeParameter> (i));
    setLatencySamples (spec.latencySamples);
    ++liveInstances;
}

FakePluginInstance::~FakePluginInstance()
{
    --liveInstances;
}

void FakePluginInstance::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = spec.name;
    description.descriptiveName = spec.name;
    description.pluginFormatName = FakePluginFormat::formatName;
    description.category = spec.isInstrument ? "Instrument" : "Effect";
    description.manufacturerName = "Mornaly";
    description.version = "1.0";
    description.fileOrIdentifier = identifierPrefix + spec.name;
    // Derived from the name alone, so specs with equal names share both ID and identifier. Give
    // each spec its own name if requests must tell them apart.
    description.uniqueId = description.deprecatedUid = spec.name.hashCode();
    description.isInstrument = spec.isInstrument;
    // Counts the channels of all buses, including a sidechain that starts off: two stereo input
    // buses give 4.
    description.numInputChannels = (spec.monoBuses ? 1 : 2) * spec.numInputBuses;
    description.numOutputChannels = (spec.monoBuses ? 1 : 2) * spec.numOutputBuses;
}

juce::AudioProcessorEditor* FakePluginInstance::createEditor()
{
    return hasEditor() ? new FakeEditor (*this, spec) : nullptr;
}

//======================================================================================================================
juce::PluginDescription FakePluginFormat::add (const FakePluginSpec& spec)
{
    specs.push_back (spec);

    juce::PluginDescription description;
    // A temporary instance fills in the description, so it matches what a created plug-in reports
    // about itself. It is built directly, which works for specs that fail to create too, and
    // liveInstances is back at its former value afterwards.
    FakePluginInstance (spec).fillInPluginDescription (description);

    if (listedIn != nullptr)
        listedIn->addType (description);

    return description;
}

bool FakePluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    return fileOrIdentifier.startsWith (identifierPrefix);
}

void FakePluginFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                             PluginCreationCallback callback)
{
    Request request { description.fileOrIdentifier, std::move (callback) };

    if (delivery == Delivery::immediately)
        answer (std::move (request));
    else
        pending.push_back (std::move (request));
}

void FakePluginFormat::deliverPending()
{
    // Runs until the queue is empty, so a request that a callback adds to it meanwhile is answered
    // as well.
    while (! pending.empty())
        deliver (0);
}

void FakePluginFormat::deliver (int index)
{
    if (index < 0 || index >= (int) pending.size())
        return;

    // Taken out of the queue before it is answered, because the callback may make new requests and
    // so change the vector.
    auto request = std::move (pending[(size_t) index]);
    pending.erase (pending.begin() + index);

    if (delivery == Delivery::fromOtherThread)
        std::thread ([this, &request] { answer (std::move (request)); }).join();
    else
        answer (std::move (request));
}

void FakePluginFormat::answer (Request request)
{
    for (const auto& spec : specs)
    {
        // The first spec added under a name wins; later ones with the same name are never reached.
        if (identifierPrefix + spec.name != request.identifier)
            continue;

        if (spec.failsToCreate)
            request.callback (nullptr, spec.creationError);
        else
            request.callback (std::make_unique<FakePluginInstance> (spec), {});

        return;
    }

    // An identifier that matches no spec still gets an answer, so the requester is not left
    // waiting.
    request.callback (nullptr, "Unknown fake plug-in");
}

} // namespace mornaly::test
