/* Prints the FAT attribute byte the kernel's vfat driver holds for every
 * file and folder below a folder, one "@@ATTR <tag> <hex> ./<path>" line
 * each, for kernel_stage.py to compare with the attributes the image was
 * built with. busybox has no way to ask for them, so the guest carries this
 * program, linked statically, next to busybox.
 *
 * Usage: fatattr TAG FOLDER
 * Exits with 1 when any entry cannot be opened or asked, each failure a line
 * on standard error. */
#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *tag;
static int failed;

static void report(const char *path, const char *shown)
{
    /* O_NOFOLLOW and no O_DIRECTORY: folders are asked the same way as
     * files, through a read-only descriptor, which a read-only mount gives. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        fprintf(stderr, "fatattr: cannot open %s: %m\n", shown);
        failed = 1;
        return;
    }
    __u32 attributes = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) {
        fprintf(stderr, "fatattr: no attributes for %s: %m\n", shown);
        failed = 1;
    } else {
        printf("@@ATTR %s %02x %s\n", tag, attributes, shown);
    }
    close(fd);
}

/* path: the entry on the mounted volume; shown: the same entry as find
 * prints it from the volume's root ("./a/b"). */
static void walk(const char *path, const char *shown)
{
    DIR *dir = opendir(path);
    if (!dir) {
        fprintf(stderr, "fatattr: cannot list %s: %m\n", shown);
        failed = 1;
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        size_t path_len = strlen(path) + strlen(entry->d_name) + 2;
        size_t shown_len = strlen(shown) + strlen(entry->d_name) + 2;
        char *child = malloc(path_len), *child_shown = malloc(shown_len);
        if (!child || !child_shown) {
            fprintf(stderr, "fatattr: out of memory\n");
            exit(1);
        }
        snprintf(child, path_len, "%s/%s", path, entry->d_name);
        snprintf(child_shown, shown_len, "%s/%s", shown, entry->d_name);
        report(child, child_shown);
        struct stat st;
        if (lstat(child, &st) == 0 && S_ISDIR(st.st_mode))
            walk(child, child_shown);
        free(child);
        free(child_shown);
    }
    closedir(dir);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fatattr TAG FOLDER\n");
        return 2;
    }
    tag = argv[1];
    walk(argv[2], ".");
    return failed;
}
