"""daveve: Python face of the native market-data client library."""
