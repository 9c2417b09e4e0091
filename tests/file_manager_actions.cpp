// The file-manager actions that PCManFM's own library (libfm) offers for a
// selection, as PCManFM reads them for its context menu: one line
// "NAME|ICON" per action, in the session's language. With --launch NAME,
// runs that action on the selection as PCManFM does when it is chosen.
//   file-manager-actions [--launch NAME] FILE...
#include <fm-actions.h>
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
    FmPathList* paths = fm_path_list_new();
    for (int i = first; i < argc; i++) {
        FmPath* path = fm_path_new_for_path(argv[i]);
        fm_path_list_push_tail(paths, path);
        fm_path_unref(path);
    }
    FmFileInfoJob* job = fm_file_info_job_new(paths, FM_FILE_INFO_JOB_NONE);
    int status = 1;
    if (fm_job_run_sync(FM_JOB(job))) {
        GList* files = fm_file_info_list_peek_head_link(job->file_infos);
        GList* actions = fm_get_actions_for_files(files);
        status = launched ? 1 : 0;
        for (GList* item = actions; item; item = item->next) {
            FmFileActionItem* action = static_cast<FmFileActionItem*>(item->data);
            const char* name = fm_file_action_item_get_name(action);
            const char* icon = fm_file_action_item_get_icon(action);
            if (!launched) {
                printf("%s|%s\n", name ? name : "", icon ? icon : "");
            } else if (name && std::strcmp(name, launched) == 0) {
                status = fm_file_action_item_launch(action, nullptr, files, nullptr) ? 0 : 1;
            }
        }
        g_list_free_full(actions, fm_file_action_item_unref);
    }
    g_object_unref(job);
    fm_path_list_unref(paths);
    fm_finalize();
    return status;
}
