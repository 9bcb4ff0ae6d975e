# The product: TV_NBK_CE.dll from base/ method/ tls/ tunnel/ trust/ profile/ ui/.
# The same objects also form nbk_core, which tests link to reach the module's
# internal operations.
file(GLOB NBK_PRODUCT_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/base/*.cpp" "${PROJECT_SOURCE_DIR}/method/*.cpp" "${PROJECT_SOURCE_DIR}/tls/*.cpp"
     "${PROJECT_SOURCE_DIR}/tunnel/*.cpp" "${PROJECT_SOURCE_DIR}/trust/*.cpp"
     "${PROJECT_SOURCE_DIR}/profile/*.cpp" "${PROJECT_SOURCE_DIR}/ui/*.cpp")

add_library(nbk_objects OBJECT ${NBK_PRODUCT_SOURCES})
target_include_directories(nbk_objects PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/platform/include")
target_compile_definitions(nbk_objects PUBLIC "NBK_STORED_VALUE_KEY=\"${NBK_STORED_VALUE_KEY}\"")
target_link_libraries(nbk_objects PRIVATE nbk_warnings)

if(WIN32)
  target_compile_definitions(nbk_objects PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
  target_compile_options(nbk_objects PRIVATE -fno-exceptions)
  # The module the desktop loads: exports by plain name; imports KERNEL32,
  # ADVAPI32, CRYPT32, USER32, COMCTL32 (image lists), SHELL32, the C runtime
  # and AYGSHELL (our stand-in).
  add_library(TV_NBK_CE SHARED $<TARGET_OBJECTS:nbk_objects> "${PROJECT_SOURCE_DIR}/method/TV_NBK_CE.def")
  set_target_properties(TV_NBK_CE PROPERTIES PREFIX "" OUTPUT_NAME "TV_NBK_CE")
  target_link_libraries(TV_NBK_CE PRIVATE nbk_win32_link nbk_aygshell_imports crypt32 comctl32 shell32)
  # The module's objects for test programs that call its operations directly.
  add_library(nbk_core STATIC $<TARGET_OBJECTS:nbk_objects>)
  target_link_libraries(nbk_core PUBLIC nbk_objects nbk_aygshell_imports crypt32 comctl32 shell32)
  return()
endif()

set_target_properties(nbk_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(nbk_objects PRIVATE -fno-exceptions)
target_link_libraries(nbk_objects PUBLIC nbk_platform)

add_library(nbk_core STATIC $<TARGET_OBJECTS:nbk_objects>)
target_link_libraries(nbk_core PUBLIC nbk_objects nbk_platform)

add_library(TV_NBK_CE SHARED $<TARGET_OBJECTS:nbk_objects>)
set_target_properties(TV_NBK_CE PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "TV_NBK_CE")
target_link_libraries(TV_NBK_CE PRIVATE nbk_platform)
# -Bsymbolic: the module binds its own entry points even where a host exports
# the same names.
target_link_options(TV_NBK_CE PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic)
