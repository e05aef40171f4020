# The Windows build (MinGW-w64, see mingw-w64-x86_64.cmake): the same sources, with Debian's
# header-only Boost and nlohmann headers.

# Asio picks its Windows features from this: an older default (0x0502, when <sdkddkver.h> comes
# first) silently turns per-operation cancellation into a no-op.
add_compile_definitions(_WIN32_WINNT=0x0A00)

# A folder holding links to just the two libraries' headers: /usr/include itself would bring in
# glibc's headers, so neither it nor find_package(Boost) serves here.
set(qc_windows_headers ${CMAKE_BINARY_DIR}/windows-headers)
file(MAKE_DIRECTORY ${qc_windows_headers})
foreach(library boost nlohmann)
  if(NOT EXISTS ${qc_windows_headers}/${library})
    file(CREATE_LINK /usr/include/${library} ${qc_windows_headers}/${library} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${qc_windows_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${qc_windows_headers})

# The programs carry their C++ runtime inside, so they import only Windows' own DLLs.
add_link_options(-static)
