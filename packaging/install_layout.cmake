# Where an install puts things (GNU layout: Debian's /usr/lib/<triplet>
# when the prefix is /usr) and how installed programs find the libraries.
# Included before any target is made, since targets take their install
# RPATH from here.
include(GNUInstallDirs)

# Under a prefix whose library folder the dynamic linker does not search,
# the installed programs find libkestrune_* relative to themselves, so the
# tree can move; under /usr they carry no RPATH at all. Nothing installed
# keeps a path into the build tree (CMake drops the build RPATH on install).
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" KESTRUNE_LIBDIR_IS_SYSTEM)
if(KESTRUNE_LIBDIR_IS_SYSTEM EQUAL -1)
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
