# Native build: a module's resources as the device's loader would find them.
# nbk_embed_resources(target script.rc [extra dependencies...]) compiles the
# script with the resource compiler into the standard .res image and links it
# into `target` (platform/embed/resource_image.cpp hands it to the platform
# through NbkResourceData). False in NBK_RESOURCES_EMBEDDED when there is no
# resource compiler.
find_program(NBK_WINDRES NAMES x86_64-w64-mingw32-windres windres)

function(nbk_embed_resources target script)
  set(image "${CMAKE_CURRENT_BINARY_DIR}/${target}.res")
  get_filename_component(script_dir "${script}" DIRECTORY)
  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${NBK_WINDRES}" --preprocessor=cpp -I "${script_dir}" -I "${PROJECT_SOURCE_DIR}"
            -I "${PROJECT_SOURCE_DIR}/platform/include" -O res -i "${script}" -o "${image}"
    WORKING_DIRECTORY "${script_dir}"
    DEPENDS "${script}" ${ARGN} "${PROJECT_SOURCE_DIR}/platform/include/platform/sdk/window_styles.h"
    COMMENT "Compiling the resource script of ${target}"
    VERBATIM)
  add_custom_target(${target}_resource_image DEPENDS "${image}")
  set(source "${PROJECT_SOURCE_DIR}/platform/embed/resource_image.cpp")
  target_sources(${target} PRIVATE "${source}")
  add_dependencies(${target} ${target}_resource_image)
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${image}")
  target_compile_definitions(${target} PRIVATE "NBK_RES_IMAGE=\"${image}\"")
endfunction()
