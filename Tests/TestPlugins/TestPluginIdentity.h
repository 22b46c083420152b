#pragma once

/*  Included first in every file of the test plug-in (a compiler option), so that the plug-in wrapper's name, class
    code and category can be these functions, which read the plug-in's identity from its own file name at load time.
*/

#ifdef __cplusplus
extern "C" {
#endif

const char* mornalyTestPluginName (void);
const char* mornalyTestPluginCategory (void);
int mornalyTestPluginCode (void);

#ifdef __cplusplus
}
#endif
