# Link settings of every Win32 binary: the C++ runtime and the thread
# library linked in, so nothing needs a MinGW runtime DLL; plain export names
# come from .def files (on i686 the linker binds them to the stdcall symbols).
add_library(nbk_win32_link INTERFACE)
target_link_options(nbk_win32_link INTERFACE -static -static-libgcc -static-libstdc++)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(nbk_win32_link INTERFACE -Wl,--enable-stdcall-fixup)
endif()
