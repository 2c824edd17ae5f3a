# Writes the manual page with the project's version in its header: the
# fourth field of .TH, the source, becomes "Kestrovin VERSION".
#   cmake -DINPUT=tools/kestrovin.1 -DOUTPUT=FILE -DVERSION=X.Y.Z -P man_page.cmake
file(READ ${INPUT} page)
string(REGEX REPLACE "(^|\n)(\\.TH +[^ \n]+ +[^ \n]+ +(\"[^\"\n]*\"|[^ \n]+)) +(\"[^\"\n]*\"|[^ \n]+)"
       "\\1\\2 \"Kestrovin ${VERSION}\"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
