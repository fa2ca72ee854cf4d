# korbane_add_module(<path to src/korbane/.../NAME.cpp>)
#
# Builds one extension module from its C++ source, the further sources NAME.PART.cpp
# beside it and the kernels in NAME_kernels/.
# Each kernel file becomes one generated translation unit holding both its exact
# source text (published as the module's `*_kernel_code`) and its host build.
function(korbane_add_module source)
  get_filename_component(name "${source}" NAME_WE)
  get_filename_component(dir "${source}" DIRECTORY)
  file(RELATIVE_PATH reldir "${CMAKE_SOURCE_DIR}/src" "${dir}")
  string(REPLACE "/" "." package "${reldir}")
  string(REPLACE "/" "_" target_prefix "${reldir}")
  set(target "${target_prefix}_${name}")

  file(GLOB kernels CONFIGURE_DEPENDS "${dir}/${name}_kernels/*.cu")
  set(generated "")
  foreach(cu IN LISTS kernels)
    get_filename_component(kname "${cu}" NAME_WE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/kernels/${target}/${kname}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/kernelgen.py" "${cu}" "${out}"
      DEPENDS "${cu}" "${CMAKE_SOURCE_DIR}/tools/kernelgen.py"
      COMMENT "Kernel ${kname}")
    set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "${KORBANE_KERNEL_FLAGS}")
    list(APPEND generated "${out}")
  endforeach()

  file(GLOB parts CONFIGURE_DEPENDS "${dir}/${name}.*.cpp")
  nanobind_add_module(${target} NB_STATIC NOMINSIZE "${source}" ${parts} ${generated})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
  target_link_libraries(${target} PRIVATE korbane_core)
  target_compile_definitions(${target} PRIVATE
    KORBANE_MODULE_NAME="${package}.${name}")
  install(TARGETS ${target} LIBRARY DESTINATION "${reldir}")
endfunction()
