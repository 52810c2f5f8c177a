# Turns the operator's guide into a web page of its own (UTF-8, readable
# width, pictures no wider than the window).
#   cmake -DMARKDOWN=markdown_py -DINPUT=guide.md -DOUTPUT=guide.html -P guide_html.cmake
execute_process(COMMAND ${MARKDOWN} -e utf-8 -o html -x extra -x toc ${INPUT}
                OUTPUT_VARIABLE body RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "markdown_py failed on ${INPUT}")
endif()
file(WRITE ${OUTPUT} "<!DOCTYPE html>
<html lang=\"ru\">
<head>
<meta charset=\"utf-8\">
<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">
<title>Velgora — руководство оператора</title>
<style>
body { max-width: 52em; margin: 2em auto; padding: 0 1em; font-family: sans-serif; line-height: 1.5; }
img { max-width: 100%; height: auto; border: 1px solid #ccc; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 0.3em 0.6em; vertical-align: top; }
code { background: #f3f3f3; padding: 0 0.2em; }
</style>
</head>
<body>
${body}</body>
</html>
")
