# harklet_check_layers(BEFORE target TARGETS library...)
# Before `target` is linked, checks that no source of the libraries includes a
# header of a library it does not link (scripts/check-layers.py), so that a
# wrong-way include fails the build.
function(harklet_check_layers)
  cmake_parse_arguments(L "" "BEFORE" "TARGETS" ${ARGN})
  set(entries "")
  set(all_sources "")
  foreach(target ${L_TARGETS})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      list(APPEND all_sources ${source})
    endforeach()
    set(links "$<TARGET_PROPERTY:${target},LINK_LIBRARIES>")
    list(APPEND entries
         "{\"name\": \"${target}\", \"dir\": \"${dir}\", \"sources\": [\"$<JOIN:$<TARGET_PROPERTY:${target},SOURCES>,\", \">\"], \"links\": [\"$<JOIN:${links},\", \">\"]}")
  endforeach()
  list(JOIN entries ",\n  " body)
  set(description ${CMAKE_BINARY_DIR}/layers.json)
  file(GENERATE OUTPUT ${description} CONTENT "{\"root\": \"${PROJECT_SOURCE_DIR}\", \"targets\": [\n  ${body}\n]}\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(stamp ${CMAKE_BINARY_DIR}/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers.py ${description}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-layers.py ${description} ${all_sources}
    COMMENT "Checking that every include follows the libraries' links")
  add_custom_target(harklet_layers DEPENDS ${stamp})
  add_dependencies(${L_BEFORE} harklet_layers)
endfunction()
