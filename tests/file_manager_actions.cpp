// The file-manager actions that PCManFM's context menu offers for a
// selection, read as its menu module reads them, through its library's
// action cache (libfm): one line "LABEL|DESCRIPTION|ICON" per action, in the
// session's language, LABEL as the menu shows it (libfm takes an action's
// Tooltip for it where there is one). With --launch LABEL, runs that action
// on the selection as PCManFM does when it is chosen.
//   file-manager-actions [--launch NAME] FILE...
#include <fm-action.h>
#include <fm.h>

#include <clocale>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    int first = 1;
    const char* launched = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--launch") == 0) {
        launched = argv[2];
        first = 3;
    }
    if (first >= argc || !fm_init(nullptr))
        return 2;
    // The folder of the first file, then the files.
    FmPathList* paths = fm_path_list_new();
    gchar* folder = g_path_get_dirname(argv[first]);
    FmPath* folder_path = fm_path_new_for_path(folder);
    fm_path_list_push_tail(paths, folder_path);
    fm_path_unref(folder_path);
    g_free(folder);
    for (int i = first; i < argc; i++) {
        FmPath* path = fm_path_new_for_path(argv[i]);
        fm_path_list_push_tail(paths, path);
        fm_path_unref(path);
    }
    FmFileInfoJob* job = fm_file_info_job_new(paths, FM_FILE_INFO_JOB_NONE);
    int status = 1;
    if (fm_job_run_sync(FM_JOB(job))) {
        GList* infos = fm_file_info_list_peek_head_link(job->file_infos);
        FmFileInfoList* files = fm_file_info_list_new();
        GList* targets = nullptr;
        for (GList* info = infos->next; info; info = info->next) {
            FmFileInfo* file = static_cast<FmFileInfo*>(info->data);
            fm_file_info_list_push_tail(files, file);
            targets = g_list_append(targets, fm_path_to_gfile(fm_file_info_get_path(file)));
        }
        FmActionCache* cache = fm_action_cache_new();
        FmActionMenu* menu =
            fm_action_get_for_context(cache, static_cast<FmFileInfo*>(infos->data), files);
        status = launched ? 1 : 0;
        for (const GList* child = menu ? fm_action_menu_get_children(menu) : nullptr; child;
             child = child->next) {
            if (!FM_IS_ACTION(child->data))
                continue;
            GAppInfo* action = G_APP_INFO(child->data);
            const char* name = g_app_info_get_display_name(action);
            const char* description = g_app_info_get_description(action);
            GIcon* icon = g_app_info_get_icon(action);
            // A themed icon's first name is the one the entry gave.
            const gchar* const* icon_names =
                icon && G_IS_THEMED_ICON(icon) ? g_themed_icon_get_names(G_THEMED_ICON(icon))
                                               : nullptr;
            const char* icon_name = icon_names && icon_names[0] ? icon_names[0] : "";
            if (!launched) {
                printf("%s|%s|%s\n", name ? name : "", description ? description : "", icon_name);
            } else if (name && std::strcmp(name, launched) == 0) {
                status = g_app_info_launch(action, targets, nullptr, nullptr) ? 0 : 1;
            }
        }
        if (menu)
            g_object_unref(menu);
        g_object_unref(cache);
        g_list_free_full(targets, g_object_unref);
        fm_file_info_list_unref(files);
    }
    g_object_unref(job);
    fm_path_list_unref(paths);
    fm_finalize();
    return status;
}
