// Placeholder unit of the window library until its parts land.
namespace ravel::window {
int WindowLibraryPlaceholder() {
    return 0;
}
}  // namespace ravel::window
