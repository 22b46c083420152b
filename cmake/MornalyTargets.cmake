# Helpers shared by the program, the tests and the benchmarks.

# Warnings for the project's own files only; JUCE's sources compile inside the same library and keep their own.
function (mornaly_project_warnings target)
    cmake_parse_arguments (arg "" "" "SOURCES" ${ARGN})
    set (flags -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wno-missing-field-initializers)
    foreach (source IN LISTS arg_SOURCES)
        if (source MATCHES "\\.cpp$")
            set_property (SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${flags})
        endif ()
    endforeach ()
endfunction ()

# Sanitizers apply to everything that links the core library, because the library itself is instrumented.
function (mornaly_apply_sanitizers target)
    if (MORNALY_SANITIZE)
        target_compile_options (${target} PRIVATE -fsanitize=${MORNALY_SANITIZE} -fno-omit-frame-pointer)
        target_link_options (${target} PRIVATE -fsanitize=${MORNALY_SANITIZE})
    endif ()
endfunction ()
