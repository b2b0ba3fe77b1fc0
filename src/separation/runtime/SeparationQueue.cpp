#include "separation/runtime/SeparationQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostinel {

namespace {

struct Worker {
    QThread* thread = nullptr;
    QObject* context = nullptr;  // lives on the thread; queued calls to it run there, in order
};

std::mutex workerLock;
Worker worker;

void shutDownWorker() {
    Worker stopping;
    {
        // Not held while waiting: the running job may still ask isWorkerThread().
        std::lock_guard<std::mutex> guard(workerLock);
        std::swap(stopping, worker);
    }
    if (stopping.thread == nullptr) return;
    stopping.thread->quit();
    stopping.thread->wait();
    delete stopping.context;
    delete stopping.thread;
}

QObject* workerContext() {
    std::lock_guard<std::mutex> guard(workerLock);
    if (worker.thread == nullptr) {
        worker.thread = new QThread;
        worker.thread->setObjectName(SeparationQueue::label);
        worker.context = new QObject;
        worker.context->moveToThread(worker.thread);
        worker.thread->start();
        // A split runs on this thread and on the array workers it hands chunks to: all below
        // normal priority, beside the sound and the desktop (the workers lower themselves too).
        // Lowering one's own priority is always permitted. Queued first, so it runs before any job.
        QMetaObject::invokeMethod(
            worker.context, [] { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10); },
            Qt::QueuedConnection);
        // The thread must be stopped before the application object goes away; a running
        // QThread destroyed at exit aborts the process.
        if (QCoreApplication::instance() != nullptr) qAddPostRoutine(shutDownWorker);
    }
    return worker.context;
}

}  // namespace

void SeparationQueue::submit(std::function<void()> job) {
    QMetaObject::invokeMethod(workerContext(), std::move(job), Qt::QueuedConnection);
}

bool SeparationQueue::isWorkerThread() {
    std::lock_guard<std::mutex> guard(workerLock);
    return worker.thread != nullptr && QThread::currentThread() == worker.thread;
}

}  // namespace ostinel
