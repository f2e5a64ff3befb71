# Install rules: every program, plug-in and bundle at the path a device directory expects it,
# and a man page per program, made at build time by help2man from the program's --help and
# --version output.
#
#   cmake --install build/release --prefix DIR
#
# lays DIR out like a device directory (sbin/, usr/sbin/, usr/bin/, usr/libexec/,
# usr/libexec/tolvar/plugins/, usr/local/share/zandor/swdflashplugins/, usr/share/man/man1/).

# target  destination  one-line description (the man page's NAME section)
set(ORVANE_INSTALLED_PROGRAMS
  "velkverify|usr/sbin|check a Velk container and its volumes"
  "velkmake|usr/sbin|create a Velk container or add a volume to one"
  "velkattach|usr/sbin|mount a Velk volume, one of its snapshots or its crypto view"
  "velkpoint|usr/sbin|list, create, rename, revert and delete snapshots of a mounted Velk volume"
  "velkmigrate|usr/sbin|convert an HFS Plus volume into a Velk container in place"
  "velkflip|usr/sbin|turn a volume holding a container image into that image's volume"
  "velkharvest|usr/sbin|copy a Velk container's metadata into a sparse bundle"
  "velkprobe|usr/sbin|tell whether a device holds a Velk container and print its identity"
  "tolvar|usr/bin|the restore daemon: monitor and host protocol server"
  "blockcast|usr/sbin|restore, scan and serve disk images, also over multicast"
  "imgattach|usr/sbin|attach a disk image to the disk-image controller"
  "plusmake|sbin|make an HFS Plus volume"
  "plusverify|sbin|check and repair an HFS Plus volume"
  "newfs_msdos|sbin|make a FAT file system"
  "osseltool|usr/libexec|the secure co-processor utility"
  "nandview|usr/bin|low-level NAND flash utility"
  "pressmeter|usr/bin|read the button and force sensors"
  "faultscribe|usr/libexec|the crash report service"
  "haltscribe|usr/libexec|save the panic log of the last halt"
  "spawnhop|usr/libexec|the launch trampoline of the service manager"
  "portauthprobe|usr/bin|connector authentication diagnostic"
  "pairtestd|usr/libexec|the pairing diagnostics daemon"
  "pairtestd-sim|usr/bin|run the pairing diagnostics against a scripted phone"
  "tunnelrelay|usr/libexec|reverse proxy to the host computer"
  "joinpath|usr/bin|make hard and symbolic links"
  "nvram|usr/sbin|show and change NVRAM variables"
  "reboot|sbin|record a reboot request"
  "halt|sbin|record a halt request"
  "plist_tool|usr/bin|rewrite a property list as XML or binary"
  "gadget-host|usr/bin|run a USB device-interface plug-in"
  "suvel-dev|usr/bin|developer commands of the update payload: archives, pbz, patches, assets, signed packages"
  "img_mkimage|usr/bin|write a disk image of a raw device or file"
  "probectl|usr/bin|drive the debug-probe client library from the command line"
  "probehost|usr/bin|load a flash-programmer bundle and program a chip through a probe"
)

find_program(HELP2MAN_PROGRAM help2man)
set(ORVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(_man_pages "")
# Each page is help2man's reading of --help, plus the sections written by hand beside the
# program's code in <program>.h2m (EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES) and the
# sections every program shares (cmake/man_common.h2m).
function(orvane_man_page name target summary)
  get_target_property(_src ${target} SOURCE_DIR)
  set(_page ${ORVANE_MAN_DIR}/${name}.1)
  set(_own "")
  if(EXISTS ${_src}/${name}.h2m)
    set(_own ${_src}/${name}.h2m)
  endif()
  add_custom_command(OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_MAN_DIR}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/man_page.sh ${HELP2MAN_PROGRAM} ${name}
            $<TARGET_FILE:${target}> ${PROJECT_VERSION} ${summary} ${_page}
            ${CMAKE_SOURCE_DIR}/cmake/man_common.h2m ${_own}
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/man_page.sh
            ${CMAKE_SOURCE_DIR}/cmake/man_common.h2m ${_own}
    COMMENT "man page of ${name}"
    VERBATIM)
  set(_man_pages ${_man_pages} ${_page} PARENT_SCOPE)
endfunction()

set(_overview_rows "")
foreach(row IN LISTS ORVANE_INSTALLED_PROGRAMS)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 prog)
  list(GET row 1 dest)
  list(GET row 2 summary)
  install(TARGETS ${prog} RUNTIME DESTINATION ${dest})
  string(APPEND _overview_rows ".TP\n.BR ${prog} (1)\n${summary}; installed in /${dest}.\n")
  if(HELP2MAN_PROGRAM)
    orvane_man_page(${prog} ${prog} ${summary})
  endif()
endforeach()
# "link" is joinpath started under its second name.
install(CODE "file(CREATE_LINK joinpath \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin/link SYMBOLIC)")
string(APPEND _overview_rows
       ".TP\n.BR link (1)\nmake one hard link (joinpath started as link); installed in /usr/bin.\n")

# orvane(7): every program and the device directory, on one page.
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvane.7.in ${ORVANE_MAN_DIR}/orvane.7 @ONLY)
install(FILES ${ORVANE_MAN_DIR}/orvane.7 DESTINATION usr/share/man/man7)

if(HELP2MAN_PROGRAM)
  orvane_man_page(link joinpath "make one hard link between two files")
  add_custom_target(man_pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION usr/share/man/man1)
else()
  message(STATUS "help2man not found: no man pages (tools/deps.sh installs it)")
endif()

# The package builder behind "suvel-dev payload make".
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tests/support/suveldev/payload_make.py
        DESTINATION usr/libexec/suvel-dev)

# Plug-ins and bundles.
install(TARGETS suvel LIBRARY DESTINATION usr/libexec/tolvar/plugins)
install(TARGETS gadgetplug LIBRARY DESTINATION usr/lib/orvane)
foreach(name wireprog-a wireprog-b wireprog-c wireprog-d)
  set(_b usr/local/share/zandor/swdflashplugins/${name}.plugin)
  install(TARGETS ${name} LIBRARY DESTINATION ${_b})
  install(FILES ${CMAKE_SOURCE_DIR}/probe/flashers/${name}.plist DESTINATION ${_b}
          RENAME Info.plist)
endforeach()
