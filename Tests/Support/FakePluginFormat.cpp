#include "FakePluginFormat.h"

#include <thread>

namespace mornaly::test
{

namespace
{
    constexpr const char* identifierPrefix = "fake:";

    juce::AudioProcessor::BusesProperties makeBuses (const FakePluginSpec& spec)
    {
        juce::AudioProcessor::BusesProperties buses;

        for (int bus = 0; bus < spec.numInputBuses; ++bus)
            buses.addBus (true, bus == 0 ? "Input" : "Sidechain", juce::AudioChannelSet::stereo(), true);

        for (int bus = 0; bus < spec.numOutputBuses; ++bus)
            buses.addBus (false, bus == 0 ? "Output" : "Aux " + juce::String (bus), juce::AudioChannelSet::stereo(), true);

        return buses;
    }

    /** An editor of the size and resize behaviour the spec asks for. */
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

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }
    };
}

//======================================================================================================================
FakePluginInstance::FakePluginInstance (const FakePluginSpec& pluginSpec)
    : juce::AudioPluginInstance (makeBuses (pluginSpec)), spec (pluginSpec)
{
    for (int i = 0; i < spec.numParameters; ++i)
        addParameter (new juce::AudioParameterFloat (juce::ParameterID { "p" + juce::String (i), 1 },
                                                     "Parameter " + juce::String (i + 1),
                                                     juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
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
    description.uniqueId = description.deprecatedUid = spec.name.hashCode();
    description.isInstrument = spec.isInstrument;
    description.numInputChannels = 2 * spec.numInputBuses;
    description.numOutputChannels = 2 * spec.numOutputBuses;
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
    FakePluginInstance (spec).fillInPluginDescription (description);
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
    while (! pending.empty())
        deliver (0);
}

void FakePluginFormat::deliver (int index)
{
    if (index < 0 || index >= (int) pending.size())
        return;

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
        if (identifierPrefix + spec.name != request.identifier)
            continue;

        if (spec.failsToCreate)
            request.callback (nullptr, spec.creationError);
        else
            request.callback (std::make_unique<FakePluginInstance> (spec), {});

        return;
    }

    request.callback (nullptr, "Unknown fake plug-in");
}

} // namespace mornaly::test
