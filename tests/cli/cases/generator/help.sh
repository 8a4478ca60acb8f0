show-status "$GEN" --help
