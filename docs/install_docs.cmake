# Writes the docs as they are installed side by side in share/doc/quarndel,
# with each link rewritten from the repository's layout to that one:
#   cmake -DSOURCE=<source folder> -DOUTPUT=<folder> -P install_docs.cmake
# A link to a manual page points to the installed, compressed page.
set(docs
  "README.md|README.md"
  "docs/host.md|host.md"
  "docs/booting.md|booting.md"
  "docs/architecture.md|architecture.md"
  "demo/README.md|demo.md")
# Link targets as each file writes them, and where they point once installed.
set(links_README.md
  "docs/host.md|host.md" "docs/booting.md|booting.md" "docs/architecture.md|architecture.md"
  "demo/README.md|demo.md" "docs/man/zavmachine.1|../../man/man1/zavmachine.1.gz")
set(links_host.md
  "man/zavmachine.1|../../man/man1/zavmachine.1.gz")
set(links_booting.md)
set(links_architecture.md)
set(links_demo.md)

file(MAKE_DIRECTORY ${OUTPUT})
foreach(entry ${docs})
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ ${SOURCE}/${from} text)
  foreach(link ${links_${to}})
    string(REPLACE "|" ";" rewrite "${link}")
    list(GET rewrite 0 before)
    list(GET rewrite 1 after)
    # The link text that names the file, and the link target, with or
    # without a part after '#'.
    string(REPLACE "[${before}](" "[${after}](" text "${text}")
    string(REPLACE "](${before})" "](${after})" text "${text}")
    string(REPLACE "](${before}#" "](${after}#" text "${text}")
    # A file named in code, as the README names the manual page.
    string(REPLACE "`${before}`" "`${after}`" text "${text}")
  endforeach()
  file(WRITE ${OUTPUT}/${to} "${text}")
endforeach()
