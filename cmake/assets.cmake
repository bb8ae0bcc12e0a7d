# Embeds the web assets (status page, interactive API page) into the core library.
# The interactive page's files come from the Python package that ships its distribution,
# found through the Python interpreter of the build.
set(TARN_ASSET_SOURCES "")
