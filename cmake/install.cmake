# Install rules and the Debian package (CPack's DEB generator).
#
#   cmake --install <build> [--prefix /usr]      installs the programs
#   cpack --config <build>/CPackConfig.cmake      builds <build>/tavrik_<version>_<arch>.deb
#
# Where things go (prefix /usr for the package):
#   bin/                     the administrator's commands, named tavrik-<tool>
#                            (the build tree keeps the short names the tests
#                            run), and the console, dornavel
#   libexec/tavrik/          zandro and the supervisor tavrik-scm: nobody runs
#                            them by hand; the service-manager calls look for
#                            tavrik-scm there (platform/service/runtime.cpp) and
#                            the registered service path is zandro's own
#   share/tavrik/            the compiled type library (zandro also embeds it)
#   share/man/man1, man8     one page per installed program, gzip -9n
#   share/applications, share/icons/hicolor/<size>/apps, share/polkit-1/actions
#                            the console's menu entry, icons, and the pkexec action
#   /lib/systemd/system      tavrik-scm.socket and tavrik-scm.service
# Machine state (/var/lib/tavrik, /run/tavrik) is not in the package: the
# maintainer scripts and the programs make it (packaging/debian/).
include(GNUInstallDirs)

set(TAVRIK_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tavrik)
set(TAVRIK_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH
    "Where the systemd units are installed (Debian 12: /lib/systemd/system)")

# Installed command name -> build target. The short names stay in the build
# tree; `sc` is taken in Debian (a spreadsheet) and `reg` is too generic.
set(TAVRIK_INSTALLED_TOOLS
    tavrik-sc=sc tavrik-reg=reg tavrik-eventlog=eventlog tavrik-dispcall=dispcall
    tavrik-regtypelib=regtypelib tavrik-tlbinfo=tlbinfo)
foreach(pair ${TAVRIK_INSTALLED_TOOLS})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 installed)
  list(GET pair 1 target)
  # Installed as a target (so that --strip and the package strip it), then
  # given its installed name.
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${installed}\")")
endforeach()
install(TARGETS dornavel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zandro tavrik-scm RUNTIME DESTINATION ${TAVRIK_LIBEXEC_DIR})
get_target_property(tavrik_tlb zandro_interface ZANDRO_TLB)
install(FILES ${tavrik_tlb} DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrik)

# The package is made from an ordinary build: a sanitizer or fuzz build has
# the programs' install rules but not the packaging (its build-time icon tool
# would run instrumented).
if(NOT TAVRIK_SANITIZE AND NOT TAVRIK_FUZZ)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging ${CMAKE_BINARY_DIR}/packaging)
endif()
