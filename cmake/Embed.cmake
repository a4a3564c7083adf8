# kiv_embed(<target> NAMESPACE <ns> FUNCTION <fn> FILES <files...>)
# Generates a source file that holds the given files' bytes and a function
#   std::span<const kiv::EmbeddedFile> <ns>::<fn>();
# so texts (templates, the manual, the catalogue) are compiled in, never read from disk at run time.
set(KIV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)
function(kiv_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cc)
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ARG_NAMESPACE} -DFN=${ARG_FUNCTION}
            -DBASE=${ARG_BASE} "-DFILES=${files_arg}" -P ${KIV_EMBED_SCRIPT}
    DEPENDS ${ARG_FILES} ${KIV_EMBED_SCRIPT}
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
