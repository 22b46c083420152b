#include "Application/MornalyApplication.h"

#if defined (__SANITIZE_ADDRESS__)
// Builds with sanitizers also run as scan workers, which plug-ins may end at any moment: a leak report at such an exit
// would only slow the scan down.
extern "C" const char* __asan_default_options()  { return "detect_leaks=0"; }
#endif

START_JUCE_APPLICATION (mornaly::MornalyApplication)
