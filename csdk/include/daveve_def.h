/**
 * @file daveve_def.h
 * @brief Sizes used by the native market-data client library.
 */
#ifndef DAVEVE_DEF_H
#define DAVEVE_DEF_H

/** Longest instrument symbol, NUL included. */
static const unsigned int LEN_DATA_SYMBOL = 32;
/** Longest exchange code, NUL included. */
static const unsigned int LEN_EXCHANGE = 8;
/** Longest ISO 8601 date-time text, NUL included. */
static const unsigned int LEN_ISO_DATATIME = 36;
/** Longest frequency text, NUL included. */
static const unsigned int LEN_FREQUENCY = 8;
/** Levels of a quote book. */
static const unsigned int DEPTH_OF_QUOTE = 10;

#endif /* DAVEVE_DEF_H */
