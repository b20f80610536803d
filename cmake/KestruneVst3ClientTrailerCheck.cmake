# JUCE's VST3 client splits its private record off every state a host hands back and
# reads it, trusting the record's size field and the counts inside it, before the
# plug-in sees the state (plugin/PrivateDataTrailer.h). The client is compiled from
# the installed framework's sources, so the module is built from a copy of that one
# file, made here at configure time, with a call to the check put in front of the
# split: only a sound record is split off; any other state goes to the plug-in whole.
# Nothing else of the framework changes.
#
#   kestrune_check_vst3_client_trailer()    after juce_add_plugin, before the module links

function(kestrune_check_vst3_client_trailer)
    set(clientTarget juce_audio_plugin_client_VST3)
    set(clientSource "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
    set(wrapperSource "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp")

    # The one place the client splits the record off: its test for the identifier, which
    # the check joins as the first condition.
    set(anchorStart "if (")
    set(anchor "${anchorStart}(size_t) size >= jucePrivDataIdentifierSize + sizeof (int64))")
    set(check "::PrivateDataTrailer::check (data, sizeAsInt) == ::PrivateDataTrailer::Verdict::sound // Kestrune: only a sound record\n             && ")

    if(NOT TARGET ${clientTarget} OR NOT EXISTS "${wrapperSource}")
        message(FATAL_ERROR "Kestrune: JUCE's VST3 client (${wrapperSource}) was not found; "
            "the module cannot be built with its check of the saved state's private record.")
    endif()

    file(READ "${wrapperSource}" wrapper)
    string(LENGTH "${wrapper}" wrapperLength)
    string(REPLACE "${anchor}" "" withoutAnchor "${wrapper}")
    string(LENGTH "${withoutAnchor}" withoutAnchorLength)
    string(LENGTH "${anchor}" anchorLength)
    math(EXPR anchorCount "(${wrapperLength} - ${withoutAnchorLength}) / ${anchorLength}")

    if(NOT anchorCount EQUAL 1)
        message(FATAL_ERROR "Kestrune: expected the line '${anchor}' exactly once in ${wrapperSource}, "
            "found it ${anchorCount} times. This JUCE version splits the saved state's private record "
            "differently: check where it does, and move the call to PrivateDataTrailer::check there, "
            "before building a module that a damaged project could crash.")
    endif()

    string(LENGTH "${anchorStart}" anchorStartLength)
    string(SUBSTRING "${anchor}" ${anchorStartLength} -1 anchorRest)
    string(REPLACE "${anchor}" "${anchorStart}${check}${anchorRest}" checkedWrapper "${wrapper}")

    # The client's own source only includes the wrapper; the copy stands in for it, so it
    # must hold nothing else.
    file(READ "${clientSource}" client)
    string(REGEX MATCHALL "#[ \t]*[a-z]+[^\n]*" clientDirectives "${client}")

    if(NOT clientDirectives STREQUAL "#include \"VST3/juce_VST3_Wrapper.cpp\"")
        message(FATAL_ERROR "Kestrune: ${clientSource} holds more than the include of the VST3 wrapper "
            "(${clientDirectives}); the checked copy cannot stand in for it as it is.")
    endif()

    # configure_file rewrites only what changed, so reconfiguring does not rebuild the client.
    set(outDir "${CMAKE_BINARY_DIR}/juce-vst3-client")
    file(WRITE "${outDir}/staging/juce_VST3_Wrapper.cpp" "${checkedWrapper}")
    configure_file("${outDir}/staging/juce_VST3_Wrapper.cpp" "${outDir}/VST3/juce_VST3_Wrapper.cpp" COPYONLY)
    file(WRITE "${outDir}/staging/juce_audio_plugin_client_VST3.cpp"
        "// JUCE's VST3 client, with the check of the private record it splits off.\n"
        "#include \"${PROJECT_SOURCE_DIR}/plugin/PrivateDataTrailer.h\"\n"
        "#include \"VST3/juce_VST3_Wrapper.cpp\"\n")
    configure_file("${outDir}/staging/juce_audio_plugin_client_VST3.cpp" "${outDir}/juce_audio_plugin_client_VST3.cpp" COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${wrapperSource}" "${clientSource}")

    get_target_property(clientSources ${clientTarget} INTERFACE_SOURCES)
    list(FIND clientSources "${clientSource}" clientIndex)

    if(clientIndex EQUAL -1)
        message(FATAL_ERROR "Kestrune: ${clientTarget} does not compile ${clientSource}; "
            "the checked copy of the VST3 client cannot take its place.")
    endif()

    list(REMOVE_AT clientSources ${clientIndex})
    list(INSERT clientSources ${clientIndex} "${outDir}/juce_audio_plugin_client_VST3.cpp")
    set_property(TARGET ${clientTarget} PROPERTY INTERFACE_SOURCES "${clientSources}")

    # The copy's own includes are relative to where the framework keeps it.
    set_source_files_properties("${outDir}/juce_audio_plugin_client_VST3.cpp" PROPERTIES
        INCLUDE_DIRECTORIES "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3")
endfunction()
