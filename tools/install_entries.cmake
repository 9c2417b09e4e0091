# Run by cmake --install: writes the desktop entry, the context-menu items and
# the thumbnailer entry with the programs named by their installed path (the
# prefix given at install time, without DESTDIR), so that the desktop starts
# them whether or not their folder is on the session's command search path.
# QUILLORY_ENTRY_TEMPLATES names the folder of the entries as the build
# merged their translations into them, with
# @open_exec@, @open_path@, @thumbnailer_exec@ and @thumbnailer_path@ in
# place of the programs, and @open_dependency@ for quillory-open as an item
# of a list. A path may hold a ;, kept by every quoted use here; CMake
# installs into no prefix with a \, so that no path here holds one.

set(bindir "${CMAKE_INSTALL_PREFIX}/bin")
# Every reader of the entries takes % as the start of a field code, and a
# control character has no place in a key file's line.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31
       127 control_characters)
if(bindir MATCHES "[${control_characters}%]")
    message(FATAL_ERROR "The desktop's entries cannot name the programs in ${bindir}: "
                        "choose a prefix without % or control characters")
endif()

# A path as the program word of an Exec line: in double quotes, with " ` and $
# escaped, when it holds a character that the command line's quoting rules
# reserve; the escapes' backslashes doubled, as a key file holds them.
function(exec_word path result)
    if(path MATCHES "[ \t\"'><~|&$*?#()`;]")
        string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" path "${path}")
        set(path "\"${path}\"")
    endif()
    set(${result} "${path}" PARENT_SCOPE)
endfunction()

exec_word("${bindir}/quillory-open" open_exec)
set(open_path "${bindir}/quillory-open")
# A ; ends an item of a key file's list unless escaped.
string(REPLACE ";" "\\;" open_dependency "${open_path}")
exec_word("${bindir}/quillory-thumbnailer" thumbnailer_exec)
set(thumbnailer_path "${bindir}/quillory-thumbnailer")

# Each entry: its template, where it goes under the prefix, its name there,
# and its mode. KDE trusts a user's own service menu only when it is executable.
foreach(entry
        "quillory.desktop;share/applications;quillory.desktop;644"
        "quillory-convert.desktop;share/kio/servicemenus;quillory-convert.desktop;755"
        "quillory-convert.nemo_action;share/nemo/actions;quillory-convert.nemo_action;644"
        "file-manager-action.desktop;share/file-manager/actions;quillory-convert.desktop;644"
        "quillory.thumbnailer;share/thumbnailers;quillory.thumbnailer;644")
    list(GET entry 0 name)
    list(GET entry 1 folder)
    list(GET entry 2 installed_name)
    list(GET entry 3 mode)
    set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}/${installed_name}")
    set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    if(mode STREQUAL "755")
        list(APPEND permissions OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    endif()
    message(STATUS "Installing: ${destination}")
    configure_file("${QUILLORY_ENTRY_TEMPLATES}/${name}" "${destination}" @ONLY
                   FILE_PERMISSIONS ${permissions})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
endforeach()
