# The product: TV_NBK_CE.dll from base/ method/ tls/ tunnel/ trust/ profile/ ui/.
# Its objects come in two parts: the profile store with the leaves below it
# (base/ profile/) and the server-name rule, which the command line's verdict
# must apply exactly as the module does (nbk_store_objects), and the rest
# (nbk_objects). The command line links only the first, as nbk_profile_store, beside the module it loads;
# nbk_core holds both, for tests that call the module's internal operations.
set(NBK_NAME_RULE_SOURCES "${PROJECT_SOURCE_DIR}/trust/server_name_check.cpp" "${PROJECT_SOURCE_DIR}/trust/certificate_name.cpp")
file(GLOB NBK_STORE_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/base/*.cpp" "${PROJECT_SOURCE_DIR}/profile/*.cpp")
list(APPEND NBK_STORE_SOURCES ${NBK_NAME_RULE_SOURCES})
file(GLOB NBK_PRODUCT_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/method/*.cpp" "${PROJECT_SOURCE_DIR}/tls/*.cpp" "${PROJECT_SOURCE_DIR}/tunnel/*.cpp"
     "${PROJECT_SOURCE_DIR}/trust/*.cpp" "${PROJECT_SOURCE_DIR}/ui/*.cpp")
list(REMOVE_ITEM NBK_PRODUCT_SOURCES ${NBK_NAME_RULE_SOURCES})

function(nbk_product_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/platform/include")
  target_compile_definitions(${name} PUBLIC "NBK_STORED_VALUE_KEY=\"${NBK_STORED_VALUE_KEY}\"")
  target_compile_options(${name} PRIVATE -fno-exceptions)
  target_link_libraries(${name} PRIVATE nbk_warnings)
  if(WIN32)
    target_compile_definitions(${name} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
  else()
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PUBLIC nbk_platform)
  endif()
endfunction()

nbk_product_objects(nbk_store_objects ${NBK_STORE_SOURCES})
nbk_product_objects(nbk_objects ${NBK_PRODUCT_SOURCES})
set(NBK_PRODUCT_OBJECTS $<TARGET_OBJECTS:nbk_store_objects> $<TARGET_OBJECTS:nbk_objects>)

if(WIN32)
  # The module the desktop loads: exports by plain name; imports KERNEL32,
  # ADVAPI32, CRYPT32, USER32, COMCTL32 (image lists), SHELL32, the C runtime
  # and AYGSHELL (our stand-in).
  add_library(TV_NBK_CE SHARED ${NBK_PRODUCT_OBJECTS} "${PROJECT_SOURCE_DIR}/method/TV_NBK_CE.def")
  set_target_properties(TV_NBK_CE PROPERTIES PREFIX "" OUTPUT_NAME "TV_NBK_CE")
  target_link_libraries(TV_NBK_CE PRIVATE nbk_win32_link nbk_aygshell_imports crypt32 comctl32 shell32)
  # The module's objects for test programs that call its operations directly.
  add_library(nbk_core STATIC ${NBK_PRODUCT_OBJECTS})
  target_link_libraries(nbk_core PUBLIC nbk_objects nbk_aygshell_imports crypt32 comctl32 shell32)
  return()
endif()

add_library(nbk_profile_store STATIC $<TARGET_OBJECTS:nbk_store_objects>)
target_link_libraries(nbk_profile_store PUBLIC nbk_store_objects nbk_platform)

add_library(nbk_core STATIC ${NBK_PRODUCT_OBJECTS})
target_link_libraries(nbk_core PUBLIC nbk_objects nbk_platform)

add_library(TV_NBK_CE SHARED ${NBK_PRODUCT_OBJECTS})
set_target_properties(TV_NBK_CE PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "TV_NBK_CE")
target_link_libraries(TV_NBK_CE PRIVATE nbk_platform)
target_link_options(TV_NBK_CE PRIVATE -Wl,--no-undefined)
