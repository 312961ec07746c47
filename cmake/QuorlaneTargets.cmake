# Project code includes headers by their path from the source root ("audio/audio_engine.h") and
# the build settings header from the generated folder. A library states that once, right after
# add_library:
#   quorlane_target(name [ENGINE])
# and everything that links it inherits the same include style. ENGINE marks an engine library
# (app core, platform, audio, video, session, chat): those build alone as `quorlane_engine`, may
# link only engine libraries, and scripts/test fails when one of their files includes a header
# of the desktop layer.
add_custom_target(quorlane_engine)

function(quorlane_target name)
    cmake_parse_arguments(ARG "ENGINE" "" "" ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    if(ARG_ENGINE)
        add_dependencies(quorlane_engine ${name})
        set_property(GLOBAL APPEND PROPERTY QUORLANE_ENGINE_TARGETS ${name})
    else()
        set_property(GLOBAL APPEND PROPERTY QUORLANE_OTHER_TARGETS ${name})
    endif()
endfunction()

# After every folder is added: an engine library that links, directly or not, a library that is
# not one fails configure; the engine library list goes to engine_targets.txt for scripts/test.
function(quorlane_check_engine_links)
    get_property(engine GLOBAL PROPERTY QUORLANE_ENGINE_TARGETS)
    get_property(others GLOBAL PROPERTY QUORLANE_OTHER_TARGETS)
    foreach(target IN LISTS engine)
        set(pending ${target})
        set(seen)
        while(pending)
            list(POP_FRONT pending current)
            if(current IN_LIST seen OR NOT TARGET ${current})
                continue()
            endif()
            list(APPEND seen ${current})
            if(current IN_LIST others)
                message(FATAL_ERROR "engine library ${target} links ${current}, which is not an engine library")
            endif()
            get_target_property(imported ${current} IMPORTED)
            if(NOT imported)
                get_target_property(links ${current} LINK_LIBRARIES)
                if(links)
                    list(APPEND pending ${links})
                endif()
            endif()
        endwhile()
    endforeach()
    list(JOIN engine "\n" lines)
    file(WRITE ${PROJECT_BINARY_DIR}/engine_targets.txt "${lines}\n")
endfunction()

# Qt's headers, which are most of what a library's files cost to compile, parsed once per library:
#   quorlane_precompile(name GROUP...)
# with the groups of headers the library's files use (QUORLANE_PCH_<GROUP> below). Only for
# libraries of several files: the header itself costs about as much as one of them.
set(QUORLANE_PCH_CORE
    <QByteArray> <QDateTime> <QElapsedTimer> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue>
    <QList> <QMap> <QMutex> <QObject> <QPointer> <QSet> <QString> <QStringList> <QThread> <QTimer> <QUrl>
    <QVariant> <algorithm> <atomic> <functional> <memory> <optional> <vector>)
set(QUORLANE_PCH_GUI <QGuiApplication> <QImage> <QPainter> <QPixmap> <QRect> <QScreen> <QSize>)
set(QUORLANE_PCH_WIDGETS
    <QApplication> <QComboBox> <QDialog> <QHBoxLayout> <QLabel> <QLineEdit> <QMainWindow> <QPushButton>
    <QSlider> <QStatusBar> <QVBoxLayout> <QWidget>)
set(QUORLANE_PCH_MEDIA <QAudioDevice> <QAudioFormat> <QMediaDevices>)
set(QUORLANE_PCH_NETWORK <QHostAddress> <QTcpSocket> <QUdpSocket>)
set(QUORLANE_PCH_TEST <QCoreApplication> <QDir> <QFile> <QSignalSpy> <QTemporaryDir> <QTest>)

function(quorlane_precompile name)
    set(headers)
    foreach(group IN LISTS ARGN)
        list(APPEND headers ${QUORLANE_PCH_${group}})
    endforeach()
    target_precompile_headers(${name} PRIVATE ${headers})
endfunction()
