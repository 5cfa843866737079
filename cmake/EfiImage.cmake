# Builds freestanding IA32 PE32 images with clang and lld-link.
find_program(LLD_LINK lld-link REQUIRED)

set(EFI_COMPILE_OPTIONS
    --target=i686-unknown-windows-msvc
    -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -mno-stack-arg-probe
    -mno-sse -mno-mmx
    -ffunction-sections -fdata-sections
    -Os -g0
    -Wall -Wextra -Werror -Wno-unused-parameter
    -Wframe-larger-than=4096 -Wglobal-constructors -Wexit-time-destructors)

# add_efi_image(<name> SUBSYSTEM <efi_boot_service_driver|efi_application> ENTRY <symbol> SOURCES <files...>)
# produces <name>.efi in the build directory's image folder and a target <name>_efi.
function(add_efi_image name)
  cmake_parse_arguments(IMG "" "SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  set(objlib ${name}_efi_objects)
  add_library(${objlib} OBJECT ${IMG_SOURCES})
  target_compile_options(${objlib} PRIVATE ${EFI_COMPILE_OPTIONS})
  target_include_directories(${objlib} PRIVATE ${BOOTROM_ROOT}/include ${BOOTROM_ROOT} ${IMG_INCLUDES})
  set(out ${CMAKE_BINARY_DIR}/image/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
    COMMAND ${LLD_LINK} /nologo /machine:x86 /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY}
            /nodefaultlib /opt:ref /opt:icf /safeseh:no /dynamicbase /filealign:32
            /out:${out} $<TARGET_OBJECTS:${objlib}>
    DEPENDS ${objlib} $<TARGET_OBJECTS:${objlib}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking PE32 image ${name}.efi")
  add_custom_target(${name}_efi ALL DEPENDS ${out})
  set_property(TARGET ${name}_efi PROPERTY EFI_IMAGE_PATH ${out})
endfunction()
