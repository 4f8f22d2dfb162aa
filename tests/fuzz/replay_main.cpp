// Replays every file of a corpus folder through a fuzz target, so its corpus runs as an ordinary test.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Takes exactly one argument, the corpus folder. It exits 2 on wrong usage and 1 when the folder
// cannot be opened or holds no input, so an empty corpus fails the test instead of passing
// quietly.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (dir == nullptr) {
        std::fprintf(stderr, "%s: no corpus folder %s\n", argv[0], argv[1]);
        return 1;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries and every hidden file.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string(argv[1]) + "/" + entry->d_name, std::ios::binary);
        // Reads the file as raw bytes. An empty file gives an empty vector, passed on as size 0,
        // and its data pointer may then be null.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    closedir(dir);
    // The count lets a test log show how many corpus files actually ran.
    std::printf("%zu inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
