# A bundle cut short (a download that stopped) says so after the trailer
# line: cut inside the stub's headers at its end (a cut into its code
# cannot even start), and cut inside its archive; so do the generator's
# views of it.
make-kit whole.run
size=$(stat -c %s "$STUB")
# The sizes, named by the stub's size S.
sizes() { sed "s/ $((size - 100)) / S-100 /; s/ $((size + 200)) / S+200 /; s/ $size / S /"; }
head -c "$((size - 100))" whole.run > stub-cut.run && chmod +x stub-cut.run
head -c "$((size + 200))" whole.run > archive-cut.run && chmod +x archive-cut.run
show-status ./stub-cut.run a 2>&1 | sizes
show-status ./archive-cut.run a 2>&1 | sizes
show-status "$GEN" --info archive-cut.run 2>&1 | sizes
head -c 100000 whole.run > code-cut.run
show-status "$GEN" --verify code-cut.run 2>&1 | sed "s/needs $size /needs S /"
