# Included by the installation (`cmake --install`, an install(CODE) rule of CMakeLists.txt) before
# anything is installed.

# kr_install_directories(PREFIX <prefix> PERMISSIONS <permission>... DIRECTORIES <directory>...)
# Makes each directory below <prefix> (under DESTDIR, where that is set) and every directory on its
# way that is missing, from the root down, DESTDIR's own included. Each one it makes has exactly
# <permissions> (keywords of file(INSTALL), e.g. OWNER_READ) whatever the umask, and is never wider
# meanwhile; a directory that is there keeps its mode.
function(kr_install_directories)
  cmake_parse_arguments(KR "" "PREFIX" "PERMISSIONS;DIRECTORIES" ${ARGN})
  # file(INSTALL) would put DESTDIR before an absolute destination itself; the paths here have it
  # already, since the directories of DESTDIR that are missing are made here too.
  set(had_destdir FALSE)
  if(DEFINED ENV{DESTDIR})
    set(had_destdir TRUE)
    set(destdir "$ENV{DESTDIR}")
    unset(ENV{DESTDIR})
  endif()
  # As file(INSTALL) takes a destination: a relative one from the current directory (that of the
  # install script, CMAKE_CURRENT_BINARY_DIR), then DESTDIR before it (a relative DESTDIR from the
  # current directory too). Each directory that the path names is made, as file(INSTALL) makes it,
  # even where ".." then leads out of it.
  set(base "${KR_PREFIX}")
  if(NOT IS_ABSOLUTE "${base}")
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${base}")
  endif()
  if(had_destdir)
    set(base "${destdir}${base}")
  endif()
  # file(INSTALL) makes a directory with these permissions less the umask, then sets them exactly.
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${KR_PERMISSIONS})
  foreach(directory IN LISTS KR_DIRECTORIES)
    set(path "${base}/${directory}")
    set(way ".")
    if(IS_ABSOLUTE "${path}")
      set(way "")
    endif()
    string(REPLACE "/" ";" parts "${path}")
    foreach(part IN LISTS parts)
      if(part STREQUAL "" OR part STREQUAL ".")
        continue()
      elseif(way STREQUAL ".")
        set(way "${part}")
      else()
        set(way "${way}/${part}")
      endif()
      # A link to a directory counts as the directory, and ".." as one that is there.
      if(NOT IS_DIRECTORY "${way}")
        file(INSTALL DESTINATION "${way}" TYPE DIRECTORY DIR_PERMISSIONS ${KR_PERMISSIONS} FILES "")
      endif()
    endforeach()
  endforeach()
  if(had_destdir)
    set(ENV{DESTDIR} "${destdir}")
  endif()
endfunction()
