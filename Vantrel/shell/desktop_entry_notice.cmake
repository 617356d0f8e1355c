# Part of `cmake --install`: the desktop finds a scheme handler only through
# a desktop entry in one of its data folders ($XDG_DATA_HOME, else
# ~/.local/share, and $XDG_DATA_DIRS, else /usr/local/share:/usr/share).
# When the prefix's share folder is none of them, the browser's sign-in
# callback and reveal links cannot reach the program: say so, and how to
# register the entry for the user. Nothing outside the prefix is changed.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(data_home "$ENV{XDG_DATA_HOME}")
if(data_home STREQUAL "")
  set(data_home "$ENV{HOME}/.local/share")
endif()
set(data_dirs "$ENV{XDG_DATA_DIRS}")
if(data_dirs STREQUAL "")
  set(data_dirs "/usr/local/share:/usr/share")
endif()
string(REPLACE ":" ";" searched "${data_home}:${data_dirs}")
get_filename_component(installed "${CMAKE_INSTALL_PREFIX}/share" REALPATH)
foreach(folder IN LISTS searched)
  get_filename_component(folder "${folder}" REALPATH)
  if(folder STREQUAL installed)
    return()
  endif()
endforeach()
message(NOTICE "
Vantrel: the desktop does not look for applications in ${installed}, so the
browser's sign-in callback and Vantrel's links cannot reach the program yet.
Register its entry for your user:
  mkdir -p \"${data_home}/applications\"
  ln -sf \"${installed}/applications/vantrel.desktop\" \"${data_home}/applications/\"
  update-desktop-database \"${data_home}/applications\"
")
