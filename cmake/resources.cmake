# Embedded resources (platform/resources).
#
#   tavrik_add_resources(<target> <manifest> [DEPENDS <files or targets>...])
#
# Compiles the manifest (the format is described in tools/rescomp/manifest.h)
# with rescomp into build/generated/resources/<target>_rsrc.cpp and adds that
# source to the target, which then finds its resources with FindResource and
# LoadString on its own module; other programs read them from its file.
# File names in the manifest may use ${SOURCE_DIR} and ${BINARY_DIR} (the top
# of the source and build trees). Files the manifest names are tracked as
# dependencies after the first build; name generated ones (or the targets
# that make them) in DEPENDS so that they exist before the first.
function(tavrik_add_resources target manifest)
  cmake_parse_arguments(R "" "" "DEPENDS" ${ARGN})
  get_filename_component(manifest_path ${manifest} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/resources)
  set(out ${out_dir}/${target}_rsrc.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND $<TARGET_FILE:rescomp>
            -D SOURCE_DIR=${CMAKE_SOURCE_DIR} -D BINARY_DIR=${CMAKE_BINARY_DIR}
            --depfile ${out}.d -o ${out} ${manifest_path}
    DEPENDS rescomp ${manifest_path} ${R_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
