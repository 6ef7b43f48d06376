/* Another program holding a file, as antivirus, the search indexer or the
   game does: opens it without delete sharing, so that no one can rename,
   replace or remove it meanwhile. Windows test builds only.

   hold_file PATH MS
   PATH may end in a pattern with '*': the first file it matches is waited
   for and held. Prints "held NAME" once it holds the file; lets it go after
   MS milliseconds, or with MS -1 when its standard input ends. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int find_match(const char* pattern, char* name, size_t size) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    const char* slash = strrchr(pattern, '\\');
    const size_t folder = slash ? (size_t)(slash - pattern + 1) : 0;
    if (folder + strlen(found.cFileName) >= size) return 0;
    memcpy(name, pattern, folder);
    strcpy(name + folder, found.cFileName);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: hold_file PATH MS\n", stderr);
        return 2;
    }
    char name[MAX_PATH];
    if (strchr(argv[1], '*')) {
        while (!find_match(argv[1], name, sizeof name)) Sleep(1);
    } else if (strlen(argv[1]) < sizeof name) {
        strcpy(name, argv[1]);
    } else {
        return 2;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    /* A pattern's file may not be openable yet, or gone already. */
    for (int attempt = 0; attempt < 1000 && h == INVALID_HANDLE_VALUE; ++attempt) {
        h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "hold_file: can't open %s: error %lu\n", name, GetLastError());
        return 1;
    }
    printf("held %s\n", name);
    fflush(stdout);
    const long ms = atol(argv[2]);
    if (ms >= 0) {
        Sleep((DWORD)ms);
    } else {
        char buffer[64];
        DWORD got = 0;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) {
        }
    }
    CloseHandle(h);
    return 0;
}
