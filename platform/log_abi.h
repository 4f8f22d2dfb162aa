/* The calling convention between the programs and the log library DADazEdi.so: one entry point,
   getPLLogInstV2("1.0.0"), hands out an instance whose table holds five operations in a fixed order. */
#ifndef RAVEL_PLATFORM_LOG_ABI_H
#define RAVEL_PLATFORM_LOG_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

struct PLLogInstV2;

typedef struct PLLogOpsV2 {
    /* Writes buffered lines out. The programs do not call it. */
    void (*Flush)(struct PLLogInstV2* self);
    /* Registers a module by name; returns its one-byte number (255: no room, the module stays silent). */
    unsigned char (*RegisterModule)(struct PLLogInstV2* self, const char* name, int reserved1, int reserved2);
    /* Sets the highest enabled level (0 silences everything). The programs do not call it. */
    void (*SetLevel)(struct PLLogInstV2* self, int level);
    /* Non-zero when lines of this module and level are written. */
    int (*IsEnabled)(struct PLLogInstV2* self, unsigned char module, int level);
    /* Writes one line; format is printf-style. */
    void (*Write)(struct PLLogInstV2* self, unsigned char module, int level, const char* file, int line,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
} PLLogOpsV2;

struct PLLogInstV2 {
    const PLLogOpsV2* ops;
};

typedef struct PLLogInstV2* (*GetPLLogInstV2Fn)(const char* version);

#define PLLOG_ENTRY_NAME "getPLLogInstV2"
#define PLLOG_LIBRARY_FILE "DADazEdi.so"
#define PLLOG_NO_MODULE 255

#ifdef __cplusplus
}
#endif

#endif
