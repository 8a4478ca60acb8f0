"$GEN" --help
